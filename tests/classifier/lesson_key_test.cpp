// What a lesson is known by when a client changed its copy: the same for
// every copy of one message, different for another message.
#include "classifier/lesson_key.hpp"

#include <gtest/gtest.h>
#include <string>

namespace vandrel {
namespace {

const std::string message = "From: a@b\r\nMessage-ID: <42@example.org>\r\nSubject: hi\r\n\r\n"
                            "Hello,\r\nX-Bogosity: No\r\n\r\nRegards\r\n";

TEST(LessonKey, EveryCopyOfOneMessageSharesIt)
{
    const std::string key = lesson_key(message);
    ASSERT_EQ(key.size(), 64U);
    const std::string copies[] = {
        // LF line ends and the mbox's empty line at the end.
        "From: a@b\nMessage-ID: <42@example.org>\nSubject: hi\n\nHello,\nX-Bogosity: No\n\n"
        "Regards\n\n",
        // A client's fields added, another letter case, a folded Message-ID.
        "Received: from x by y\r\nFrom: a@b\r\nmessage-id:\r\n <42@example.org>\r\nSubject: hi\r\n"
        "Status: RO\r\n\r\nHello,\r\nX-Bogosity: No\r\n\r\nRegards\r\n",
        // The body's look-alike renamed, as the bridge does where it must.
        "From: a@b\r\nMessage-ID: <42@example.org>\r\n\r\nHello,\r\nX-Not-Ours: No\r\n\r\n"
        "Regards\r\n",
    };
    for (const std::string& copy : copies)
        EXPECT_EQ(lesson_key(copy), key) << copy;
}

TEST(LessonKey, AnotherMessageOrNoMessageIdHasNoneOfIt)
{
    const std::string key = lesson_key(message);
    std::string other_id = message;
    other_id.replace(other_id.find("42@"), 3, "43@");
    std::string other_body = message;
    other_body.replace(other_body.find("Regards"), 7, "Cheers!");
    EXPECT_NE(lesson_key(other_id), key);
    EXPECT_NE(lesson_key(other_body), key);
    EXPECT_EQ(lesson_key("From: a@b\r\nSubject: hi\r\n\r\nHello,\r\n"), "");
    EXPECT_EQ(lesson_key("From: a@b\r\nMessage-ID:   \r\n\r\nHello,\r\n"), "");
    // The Message-ID of the body is none of the header's.
    EXPECT_EQ(lesson_key("From: a@b\r\n\r\nMessage-ID: <1@b>\r\n"), "");
}

}  // namespace
}  // namespace vandrel

// What the page and the API make of outside text: escaped HTML, JSON
// strings, and the bodies a request may carry.
#include "review/html_writer.hpp"
#include "review/json_writer.hpp"
#include "review/request_body.hpp"

#include <gtest/gtest.h>

namespace vandrel {
namespace {

// Checks how outside text is written into HTML and JSON, and which form and JSON bodies are
// accepted. On the way out, html_text and json_string escape a single string, while HtmlWriter and
// JsonWriter build a longer text by chained calls until take hands it over. On the way in,
// parse_form and parse_json_strings give either the whole decoded result or an empty optional, so
// a broken body yields no partial fields.
TEST(HtmlText, EveryMarkupCharacterIsEscaped)
{
    struct Row {
        const char* name;
        std::string in;
        std::string out;
    };
    // An ampersand is escaped even where the input already looks like an entity, so the reader
    // sees the text as it was sent. A CR LF pair becomes one LF, while ESC and BEL each become a
    // space.
    const Row rows[] = {
        {"Script", "<script>alert('x')</script>",
         "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
        {"Attribute", "\" onmouseover=\"x", "&quot; onmouseover=&quot;x"},
        {"Entity", "&amp; &#60;", "&amp;amp; &amp;#60;"},
        {"LinesKept", "a\r\nb\tc", "a\nb\tc"},
        {"ControlsBlanked", "a\x1b[31m\x07z", "a [31m z"},
        {"InvalidUtf8Replaced", "a\xfe<", "a\xEF\xBF\xBD&lt;"},
        {"Utf8Kept", "Grüße", "Grüße"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(html_text(row.in), row.out) << row.name;
}

TEST(HtmlWriter, OnlyLiteralsAreMarkup)
{
    HtmlWriter html;
    const std::string subject = "<b>bold</b>";
    const std::string_view from = "<i>";
    // The type decides: the string literals pass as markup, while a std::string or a string_view
    // is escaped even when it holds a tag.
    html << "<td>" << subject << "</td><td>" << from << "</td>" << 42;
    EXPECT_EQ(html.take(), "<td>&lt;b&gt;bold&lt;/b&gt;</td><td>&lt;i&gt;</td>42");
    EXPECT_EQ(url_encoded("a b&c=d/é~"), "a%20b%26c%3Dd%2F%C3%A9~");
}

TEST(JsonWriter, StringsAreDataWhateverTheyHold)
{
    EXPECT_EQ(json_string("plain"), "\"plain\"");
    EXPECT_EQ(json_string("\"quoted\" \\ back"), "\"\\\"quoted\\\" \\\\ back\"");
    EXPECT_EQ(json_string("<script>&"), "\"\\u003cscript\\u003e\\u0026\"");
    EXPECT_EQ(json_string("a\r\nb\tc\x01"), "\"a\\nb\\tc \"");
    EXPECT_EQ(json_string("\xff"), "\"\xEF\xBF\xBD\"");

    JsonWriter json;
    json.begin_object().key("messages").begin_array();
    json.begin_object().key("id").value(std::string_view("x")).key("n").value(std::int64_t{3});
    json.key("none").value(std::optional<std::string>()).end_object();
    json.begin_object().key("s").value(std::optional<double>(0.5)).end_object();
    json.end_array().key("total").value(std::int64_t{2}).end_object();
    EXPECT_EQ(json.take(),
              "{\"messages\":[{\"id\":\"x\",\"n\":3,\"none\":null},{\"s\":0.500000}],\"total\":2}");
}

TEST(FormBody, FieldsInOrderDecodedOrRefused)
{
    auto fields = parse_form("token=ab&as=spam&id=1&id=2&q=a+b%26c%3D&empty=&bare&&x=%C3%A9");
    ASSERT_TRUE(fields);
    // Splitting comes before decoding, so %26 and %3D end up inside the value of q. The empty
    // piece between two ampersands gives no field, and a name without an equals sign gets an empty
    // value.
    const FormFields want = {{"token", "ab"}, {"as", "spam"}, {"id", "1"},  {"id", "2"},
                             {"q", "a b&c="}, {"empty", ""},  {"bare", ""}, {"x", "é"}};
    EXPECT_EQ(*fields, want);
    EXPECT_EQ(form_value(*fields, "id"), "1");
    EXPECT_FALSE(form_value(*fields, "missing"));

    for (const char* broken : {"a=%", "a=%4", "a=%zz", "%g1=b"})
        EXPECT_FALSE(parse_form(broken)) << broken;
    EXPECT_FALSE(parse_form(std::string(longest_body + 1, 'a')));
    std::string many;
    // The bound is inclusive, so the body holds one field more than most_form_fields.
    for (std::size_t i = 0; i <= most_form_fields; ++i)
        many += "id=x&";
    EXPECT_FALSE(parse_form(many));
}

TEST(JsonBody, AnObjectOfStringsOnly)
{
    struct Row {
        const char* body;
        bool taken;
        std::string as;
    };
    // The pair d83d de00 is joined into one code point, U+1F600, but either half alone is refused.
    // A repeated name is refused too, rather than letting one value win.
    const Row rows[] = {
        {"{\"as\": \"spam\"}", true, "spam"},
        {" {\n\"as\":\"ham\" } \n", true, "ham"},
        {"{\"as\": \"\\u0068am\"}", true, "ham"},
        {"{\"as\": \"\\ud83d\\ude00\"}", true, "\xF0\x9F\x98\x80"},
        {"{\"as\": \"a\\\"b\\\\c\\/\"}", true, "a\"b\\c/"},
        {"{}", true, ""},
        {"{\"as\": spam}", false, ""},
        {"{\"as\": 1}", false, ""},
        {"{\"as\": [\"spam\"]}", false, ""},
        {"{\"as\": \"spam\", \"as\": \"ham\"}", false, ""},
        {"{\"as\": \"spam\"} x", false, ""},
        {"{\"as\": \"spam\",}", false, ""},
        {"{\"as\": \"sp\nam\"}", false, ""},
        {"{\"as\": \"\\ud83d\"}", false, ""},
        {"{\"as\": \"\\ude00\"}", false, ""},
        {"{\"as\": \"\\q\"}", false, ""},
        {"{\"as\": \"\xff\"}", false, ""},
        {"{\"as\": \"spam\"", false, ""},
        {"", false, ""},
        {"[]", false, ""},
    };
    for (const Row& row : rows) {
        auto members = parse_json_strings(row.body);
        EXPECT_EQ(members.has_value(), row.taken) << row.body;
        // An empty object is taken but has no "as" member, so the lookup is left out for rows
        // without an expected value.
        if (members && !row.as.empty()) {
            EXPECT_EQ((*members)["as"], row.as) << row.body;
        }
    }
    EXPECT_FALSE(parse_json_strings("{\"as\": \"" + std::string(longest_body, 'x') + "\"}"));
}

}  // namespace
}  // namespace vandrel

// The proxy's command line: words split at zero bytes. The scan comes to an
// end within a bound, never leaves the argument list, never changes it, and
// the settings made from it are judged without fault.
#include "proxy/options.hpp"
#include "proxy/settings.hpp"
#include "tests/fuzz/fuzz_check.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using namespace vandrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    // The first byte chooses the option string: the proxy's own, silent, or
    // its letters without the colon, whose messages opterr 0 keeps quiet.
    const char* options = data[0] & 1 ? option_letters : option_letters + 1;
    std::vector<std::string> words{"ruvane"};
    std::string word;
    for (std::size_t i = 1; i < size && words.size() < 64; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(static_cast<char>(data[i]));
        }
    }
    words.push_back(word);
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    const std::vector<char*> before = argv;
    const int argc = static_cast<int>(words.size());

    auto within_a_word = [&](const char* p) {
        for (std::string& w : words) {
            if (p >= w.data() && p <= w.data() + w.size())
                return true;
        }
        return false;
    };

    OptionScan scan;
    scan.optswitches = "-/";
    scan.opterr = 0;
    Settings settings;
    // Each call takes a letter or ends the scan: no more calls than bytes.
    const std::size_t bound = size + static_cast<std::size_t>(argc) + 2;
    std::size_t calls = 0;
    int letter;
    while ((letter = getopt(&scan, argc, argv.data(), options)) != -1) {
        FUZZ_CHECK(++calls <= bound);
        FUZZ_CHECK(scan.optind >= 1 && scan.optind <= argc);
        FUZZ_CHECK(scan.optarg == nullptr || within_a_word(scan.optarg));
        FUZZ_CHECK(letter == '?' || letter == ':'
                   || (letter > 0 && letter < 256 && std::strchr(options, letter) != nullptr));
        take_option(&settings, letter, scan.optarg);
    }
    FUZZ_CHECK(scan.optind >= 1 && scan.optind <= argc);
    FUZZ_CHECK(getopt(&scan, argc, argv.data(), options) == -1);  // finished stays finished
    FUZZ_CHECK(argv == before);
    (void)settings_fault(settings);
    return 0;
}

// A main for a fuzz target without libFuzzer, so that any build replays the
// corpora: every file named, and every file under every directory named, in
// name order, one input at a time. Each input's name is printed before it
// runs, so that a failure (a broken property aborts, a sanitizer report ends
// the process) names its input; so does an input that runs too long.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size);

namespace
{

// libFuzzer's -timeout in tests/fuzz/run: one input that takes longer hangs.
constexpr unsigned inputSeconds = 10;

// The input that runs now, for the alarm's report.
char running[4096];

void onAlarm(int)
{
    constexpr char before[] = "replay: no end within 10 s of the input ";
    const ssize_t ignored [[maybe_unused]] = ::write(STDERR_FILENO, before, sizeof before - 1);
    const ssize_t also [[maybe_unused]] = ::write(STDERR_FILENO, running, std::strlen(running));
    ::_exit(1);
}

} // namespace

int main(int argc, char **argv)
{
    namespace fs = std::filesystem;
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        const fs::path named = argv[i];
        if (!fs::is_directory(named)) {
            inputs.push_back(named);
            continue;
        }
        for (const fs::directory_entry &entry : fs::recursive_directory_iterator(named))
            if (entry.is_regular_file())
                inputs.push_back(entry.path());
    }
    std::sort(inputs.begin(), inputs.end());
    if (inputs.empty()) {
        std::fprintf(stderr, "replay: no inputs in what was named\n");
        return 1;
    }

    struct sigaction alarmed = {};
    alarmed.sa_handler = onAlarm;
    ::sigaction(SIGALRM, &alarmed, nullptr);
    for (const fs::path &path : inputs) {
        std::ifstream file(path, std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
            return 1;
        }
        const std::vector<char> bytes{std::istreambuf_iterator<char>(file), {}};
        // A buffer of exactly the input's size, as libFuzzer gives, so that
        // AddressSanitizer sees a read past its end.
        const auto data = std::make_unique<uint8_t[]>(bytes.size());
        std::copy(bytes.begin(), bytes.end(), data.get());

        std::snprintf(running, sizeof running, "%s\n", path.c_str());
        std::printf("Running: %s", running);
        std::fflush(stdout);
        ::alarm(inputSeconds);
        LLVMFuzzerTestOneInput(data.get(), bytes.size());
        ::alarm(0);
    }
    std::printf("%zu inputs replayed\n", inputs.size());
    return 0;
}

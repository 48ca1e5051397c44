// Running programs of the Windows build under Wine from the Linux tests, in the build's own prefix.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/child_process.h"

// A file of the Windows build (RAVELKIN_WINDOWS_BUILD_DIR), e.g. "src/app/ravelkin-updater.exe".
inline std::string windowsBuildPath(const std::string& relative) {
    return std::string(WINDOWS_BUILD_DIR) + "/" + relative;
}

// The process environment for Wine in the tests' prefix (quiet, no menu
// entries in HOME), plus these changes (an empty value removes a variable).
inline std::vector<std::string> wineEnvironment(std::map<std::string, std::string> changes) {
    changes.emplace("WINEPREFIX", WINE_PREFIX);
    changes.emplace("WINEARCH", "win64");
    changes.emplace("WINEDEBUG", "-all");
    changes.emplace("WINEDLLOVERRIDES", "winemenubuilder.exe=d");
    return environmentWith(changes);
}

// "wine PROGRAM ARGS..." in the working directory, stdout and stderr into output().
inline std::unique_ptr<ChildProcess> runUnderWine(std::vector<std::string> argv,
                                                  const std::vector<std::string>& environment) {
    argv.insert(argv.begin(), findOnPath("wine"));
    return std::make_unique<ChildProcess>(argv, environment, ChildStdio::NULL_INPUT_PIPED_ERROR);
}

// The player's own proxy in the tests' Wine prefix, written where Internet Options keeps it
// (HKCU ...\Internet Settings\Connections, DefaultConnectionSettings: a fixed proxy, no
// auto-detection), and removed again at the end. The Wine tests run one at a time, so no
// other case meets it.
class WineUserProxy {
  public:
    // proxy as Internet Options takes it: "127.0.0.1:PORT".
    explicit WineUserProxy(const std::string& proxy) {
        // Version, a change counter, the flags (1 direct, 2 a proxy), then the proxy, the
        // bypass list and the script's URL, each after its length.
        std::string blob;
        const auto add = [&blob](std::uint32_t value) {
            for (int shift = 0; shift < 32; shift += 8) {
                blob += static_cast<char>((value >> shift) & 0xff);
            }
        };
        add(0x46);
        add(1);
        add(1 | 2);
        add(static_cast<std::uint32_t>(proxy.size()));
        blob += proxy;
        add(0);
        add(0);
        blob.append(32, '\0');
        std::string hex;
        for (unsigned char byte : blob) {
            static const char DIGITS[] = "0123456789abcdef";
            hex += DIGITS[byte >> 4];
            hex += DIGITS[byte & 15];
        }
        set_ = reg({"add", KEY, "/v", VALUE, "/t", "REG_BINARY", "/d", hex, "/f"});
    }
    ~WineUserProxy() { reg({"delete", KEY, "/v", VALUE, "/f"}); }
    WineUserProxy(const WineUserProxy&) = delete;
    WineUserProxy& operator=(const WineUserProxy&) = delete;

    bool set() const { return set_; }

  private:
    static constexpr const char* KEY =
        "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
    static constexpr const char* VALUE = "DefaultConnectionSettings";

    static bool reg(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "reg");
        auto child = runUnderWine(arguments, wineEnvironment({}));
        return child->wait(60000) == 0;
    }

    bool set_ = false;
};

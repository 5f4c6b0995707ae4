// The scripts a "wmi" check runs, and the "wmi" row of the check-type table where it needs
// no host: skips and unusable records.
#include <gtest/gtest.h>

#include "app/log.h"
#include "checks/dispatch.h"
#include "server/state.h"
#include "winrm/winrm.h"
#include "winrm/winrm_wire.h"

namespace tamvik::checks {
namespace {

const std::string kService1 = "try { if ((Get-Service -Name '";
const std::string kService2 =
    "' -ErrorAction Stop).Status -eq 'Running') { exit 0 } else { exit 1 } } catch { exit 1 }";
const std::string kDisk1 = "try { $d = Get-WmiObject Win32_LogicalDisk -Filter \"DeviceID='";
const std::string kDisk2 = "'\" -ErrorAction Stop; if ((($d.FreeSpace / $d.Size) * 100) -ge ";
const std::string kDisk3 = ") { exit 0 } else { exit 1 } } catch { exit 1 }";

TEST(PsQuote, DoublesTheFiveQuoteCharactersOnly) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"Spooler", "Spooler"},
        {"O'Brien's Service", "O''Brien''s Service"},
        {"''", "''''"},
        {"Typo\u2019s", "Typo\u2019\u2019s"},
        {"\u2018a\u2019b\u201ac\u201b", "\u2018\u2018a\u2019\u2019b\u201a\u201ac\u201b\u201b"},
        // Neighbours of the quotes in Unicode and in UTF-8, and what PowerShell would expand
        // inside double quotes, all stay as they are.
        {"\u2017\u201c\u201d\u2029 \"$x\" `n ${env:PATH} \\",
         "\u2017\u201c\u201d\u2029 \"$x\" `n ${env:PATH} \\"},
        {"ends with \xE2\x80", "ends with \xE2\x80"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(_ps_quote(c.in), c.out) << c.in;
}

std::optional<std::string> build(const char* wmi) {
    json::Value v = json::parse(wmi);
    return _wmi_build_ps_command(v.get("queryType"), v.get("serviceName"), v.get("diskDrive"),
                                 v.get("diskThresholdPercent"), v.get("customCommand"));
}

TEST(WmiScript, FixedScriptsByteForByte) {
    struct Case {
        const char* wmi;
        std::string script;
    } cases[] = {
        {R"({"queryType": "service", "serviceName": "Spooler"})", kService1 + "Spooler" + kService2},
        {R"({"queryType": "service", "serviceName": "O'Brien's Service"})",
         kService1 + "O''Brien''s Service" + kService2},
        {R"({"queryType": "service", "serviceName": "x'); Stop-Computer; ('"})",
         kService1 + "x''); Stop-Computer; (''" + kService2},
        {R"({"queryType": "disk", "diskDrive": "C:", "diskThresholdPercent": 15})",
         kDisk1 + "C:" + kDisk2 + "15" + kDisk3},
        {R"({"queryType": "disk", "diskDrive": "d:", "diskThresholdPercent": 0})",
         kDisk1 + "d:" + kDisk2 + "0" + kDisk3},
        {R"({"queryType": "disk", "diskDrive": "Z:", "diskThresholdPercent": -5})",
         kDisk1 + "Z:" + kDisk2 + "-5" + kDisk3},
        {R"({"queryType": "disk", "diskDrive": "C:", "diskThresholdPercent": -0})",
         kDisk1 + "C:" + kDisk2 + "0" + kDisk3},
        {R"({"queryType": "disk", "diskDrive": "C:", "diskThresholdPercent": 101})",
         kDisk1 + "C:" + kDisk2 + "101" + kDisk3},
        {R"({"queryType": "custom", "customCommand": "Get-Date; exit 3"})", "Get-Date; exit 3"},
        {R"({"queryType": "custom", "customCommand": " 'a' \u2019b\u2019 \"$c\"\n"})",
         " 'a' \u2019b\u2019 \"$c\"\n"},
        // The other fields of a query are not looked at.
        {R"({"queryType": "service", "serviceName": "W32Time", "customCommand": 5, "diskDrive": "x"})",
         kService1 + "W32Time" + kService2},
    };
    for (const auto& c : cases) {
        auto s = build(c.wmi);
        ASSERT_TRUE(s.has_value()) << c.wmi;
        EXPECT_EQ(*s, c.script) << c.wmi;
    }
}

TEST(WmiScript, InputsThatMakeNoScript) {
    const char* cases[] = {
        R"({"queryType": "service"})",
        R"({"queryType": "service", "serviceName": ""})",
        R"({"queryType": "service", "serviceName": null})",
        R"({"queryType": "Service", "serviceName": "Spooler"})",
        R"({"queryType": "disk", "diskDrive": "C:", "diskThresholdPercent": 12.5})",
        R"({"queryType": "disk", "diskDrive": "C:", "diskThresholdPercent": 1e2})",
        R"({"queryType": "disk", "diskDrive": "C:", "diskThresholdPercent": "20"})",
        R"({"queryType": "disk", "diskDrive": "C:", "diskThresholdPercent": null})",
        R"({"queryType": "disk", "diskDrive": "C:", "diskThresholdPercent": true})",
        R"({"queryType": "disk", "diskDrive": "C:"})",
        R"({"queryType": "disk", "diskDrive": "C", "diskThresholdPercent": 10})",
        R"({"queryType": "disk", "diskDrive": "C:\\", "diskThresholdPercent": 10})",
        R"({"queryType": "disk", "diskDrive": "$C:", "diskThresholdPercent": 10})",
        R"({"queryType": "disk", "diskDrive": "C$", "diskThresholdPercent": 10})",
        R"({"queryType": "disk", "diskDrive": "1:", "diskThresholdPercent": 10})",
        R"({"queryType": "disk", "diskDrive": "\u00c4:", "diskThresholdPercent": 10})",
        R"({"queryType": "disk", "diskDrive": "", "diskThresholdPercent": 10})",
        R"({"queryType": "disk", "diskDrive": ["C:"], "diskThresholdPercent": 10})",
        R"({"queryType": "custom"})",
        R"({"queryType": "custom", "customCommand": ""})",
        R"({"queryType": "custom", "customCommand": 7})",
        R"({"queryType": "custom", "customCommand": ["exit 0"]})",
        R"({"queryType": "wmi", "customCommand": "exit 0"})",
        R"({"queryType": 1, "customCommand": "exit 0"})",
        R"({"queryType": null, "serviceName": "Spooler"})",
    };
    for (const char* c : cases)
        EXPECT_FALSE(build(c).has_value()) << c;
}

TEST(WmiScript, CommandLineCarriesTheScriptAsBase64OfUtf16le) {
    EXPECT_EQ(_powershell_command_line("exit 3"),
              "powershell -NoProfile -NonInteractive -EncodedCommand ZQB4AGkAdAAgADMA");
    // Beyond the basic plane a character takes a surrogate pair: U+1F600 is 3D D8 00 DE.
    std::string line = _powershell_command_line("\u2019\U0001F600");
    auto bytes = base64_decode(line.substr(line.rfind(' ') + 1));
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, std::string("\x19\x20\x3D\xD8\x00\xDE", 6));
}

class WmiRow : public ::testing::Test {
  protected:
    void SetUp() override {
        server::reset_server_state_for_tests();
        enable_logging();
    }
};

TEST_F(WmiRow, MissingOrEmptyObjectIsASkipWithItsWarning) {
    for (const char* wmi : {"", R"(, "wmi": null)", R"(, "wmi": {})", R"(, "wmi": false)"}) {
        std::string record =
            std::string(R"({"name": "win1", "ipAddress": "127.0.7.59", "checkType": "wmi")") + wmi + "}";
        ::testing::internal::CaptureStderr();
        CheckResult r = _run_check_once(json::parse(record));
        std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.status, Status::none) << record;
        EXPECT_NE(log.find("WARNING Device win1 (wmi) has no credentials/config resolved \u2014 skipping\n"),
                  std::string::npos)
            << record << "\nlog: " << log;
    }
}

TEST_F(WmiRow, UnusableObjectsFailTheAttempt) {
    const char* cases[] = {
        R"({"password": "p", "queryType": "service", "serviceName": "S"})",
        R"({"username": "u", "queryType": "service", "serviceName": "S"})",
        R"({"username": "u", "password": "p", "serviceName": "S"})",
        R"({"username": "u", "password": "p", "queryType": "service", "serviceName": 5})",
        R"({"username": "u", "password": "p", "queryType": "service", "serviceName": ["S"]})",
        R"({"username": "u", "password": "p", "queryType": "disk", "serviceName": {"a": 1}})",
        R"({"username": 7, "password": "p", "queryType": "service", "serviceName": "S"})",
        R"("not an object")",
    };
    for (const char* wmi : cases) {
        std::string record =
            std::string(R"({"name": "w", "ipAddress": "127.0.7.59", "checkType": "wmi", "wmi": )") + wmi +
            "}";
        EXPECT_THROW(_run_check_once(json::parse(record)), CheckError) << wmi;
    }
}

}  // namespace
}  // namespace tamvik::checks

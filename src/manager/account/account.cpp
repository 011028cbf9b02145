#include "manager/account/account.h"

#include "manager/app/config.h"
#include "support/process.h"
#include "support/sha256.h"

#include <QHostInfo>
#include <QNetworkInterface>

#include <chrono>
#include <fstream>
#include <sstream>

namespace orvenmark::account {

namespace {
std::string strip(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

std::string tool_output(const std::vector<std::string>& argv) {
    support::ProcessOptions options;
    options.argv = argv;
    options.timeout = std::chrono::milliseconds(5000);
    options.tail_lines = 200;
    std::string out;
    options.on_line = [&](const std::string& line) { out += line + "\n"; };
    const auto result = support::run_process(options);
    return result.success() ? out : std::string();
}

std::string first_mac_hex() {
    for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
        if (iface.flags().testFlag(QNetworkInterface::IsLoopBack)) continue;
        QString hw = iface.hardwareAddress().remove(QLatin1Char(':')).toLower();
        if (hw.size() == 12 && hw != QStringLiteral("000000000000")) return hw.toStdString();
    }
    return "000000000000";
}
}  // namespace

std::optional<support::Json> load_account_record() {
    const auto doc = config::load_config();
    auto it = doc.find("license");
    if (it == doc.end() || !it->is_object()) return std::nullopt;
    return *it;
}

std::string machine_id_input(const std::string& hardware_uuid, const std::string& mac_hex,
                             const std::string& host_name, const std::string& system_name) {
    if (!hardware_uuid.empty()) return hardware_uuid + ":" + system_name;
    return mac_hex + ":" + host_name + ":" + system_name;
}

std::string hardware_uuid_from_output(support::Platform platform, const std::string& output) {
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (platform == support::Platform::MacOS) {
            if (line.find("IOPlatformUUID") == std::string::npos) continue;
            const auto last = line.rfind('"');
            if (last == std::string::npos || last == 0) return {};
            const auto first = line.rfind('"', last - 1);
            if (first == std::string::npos) return {};
            return line.substr(first + 1, last - first - 1);
        }
        if (platform == support::Platform::Windows) {
            const std::string s = strip(line);
            if (!s.empty() && s != "UUID") return s;
        }
    }
    return {};
}

std::string generate_machine_id() {
    const support::Platform platform = support::current_platform();
    std::string uuid;
    switch (platform) {
        case support::Platform::MacOS:
            uuid = hardware_uuid_from_output(platform, tool_output({"ioreg", "-rd1", "-c", "IOPlatformExpertDevice"}));
            break;
        case support::Platform::Windows:
            uuid = hardware_uuid_from_output(platform, tool_output({"wmic", "csproduct", "get", "UUID"}));
            break;
        case support::Platform::Linux: {
            std::ifstream in("/etc/machine-id");
            std::stringstream ss;
            if (in) ss << in.rdbuf();
            uuid = strip(ss.str());
            break;
        }
    }
    std::string input = machine_id_input(uuid, uuid.empty() ? first_mac_hex() : std::string(),
                                         uuid.empty() ? QHostInfo::localHostName().toStdString() : std::string(),
                                         support::platform_system_name(platform));
    return support::sha256_hex(input).substr(0, 16);
}

}  // namespace orvenmark::account

#pragma once
// What the Manager keeps about the signed-in account of the hosted backend.
#include "support/json_io.h"
#include "support/paths.h"

#include <optional>
#include <string>

namespace orvenmark::account {

// The `license` object of config.json (e-mail and account key received at sign-in), or nothing
// when the key is absent or not an object.
std::optional<support::Json> load_account_record();

// The input of the device fingerprint: "<uuid>:<system>" with a hardware id, else
// "<mac>:<host>:<system>".
std::string machine_id_input(const std::string& hardware_uuid, const std::string& mac_hex,
                             const std::string& host_name, const std::string& system_name);
// The hardware UUID in a tool's output: ioreg's IOPlatformUUID line (macOS) or the first line of
// `wmic csproduct get UUID` that is not the heading (Windows). Empty when there is none.
std::string hardware_uuid_from_output(support::Platform platform, const std::string& output);

// 16 lower-case hex digits identifying this device. Runs a tool with a 5 s time-out on macOS and
// Windows, so call it from a worker. Never fails: without a hardware id the MAC and host name serve.
std::string generate_machine_id();

}  // namespace orvenmark::account

#pragma once

#include <string>

namespace norla::telemetry {

// The anonymous machine identifier: the SHA-256 (64 lower-case hex characters) of the lower-cased
// hardware address of the first non-loopback interface that has one ("aa:bb:..."), else of the host
// name, else of "unknown". Never fails; not stored anywhere.
std::string ComputeMachineID();

// The digest step alone (tests): SHA-256 of the lower-cased source text, in hex.
std::string MachineIDFromSource(std::string source);

// 16 lower-case hex characters: the first 8 bytes of SHA-256(type "|" first 200 bytes of the subject),
// the subject being the first stack line that, trimmed, begins with "/", else the message.
std::string CrashFingerprint(const std::string& type, const std::string& stack, const std::string& message);

}  // namespace norla::telemetry

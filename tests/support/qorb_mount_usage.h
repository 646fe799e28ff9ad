#pragma once
// The usage texts of the mount commands, which the command library prints
// after "Error: <text>\n" and before a blank line for a runtime failure of
// `qorb mount`, `qorb mount list` and `qorb unmount` (their run tables and
// the end-to-end cases compare them to the byte).
#include <string>

namespace rz::test {

inline constexpr const char* kQorbGlobalFlags =
    "Global Flags:\n"
    "      --api-endpoint string   Qorb gRPC API target (default \"qorb.tavri.cloud:443\")\n"
    "      --config string         config file\n"
    "      --debug                 Enable debug\n"
    "      --org string            Organization ID\n"
    "      --org-name string       Organization name\n"
    "  -o, --output string         Output format (default \"table\")\n"
    "      --timeout string        Timeout (default \"30s\")\n"
    "      --token string          Auth token\n";
inline const std::string kMountUsage =
    std::string(
        "Usage:\n"
        "  ruridez-evu qorb mount [bucket] [mount-path] [flags]\n"
        "  ruridez-evu qorb mount [command]\n"
        "\n"
        "Available Commands:\n"
        "  list        List all active Qorb mounts\n"
        "\n"
        "Flags:\n"
        "  -h, --help          help for mount\n"
        "      --type string   Mount type (fuse or nfs) (default \"fuse\")\n"
        "\n") +
    kQorbGlobalFlags +
    "\n"
    "Use \"ruridez-evu qorb mount [command] --help\" for more information about a "
    "command.\n";
inline const std::string kMountListUsage = std::string(
                                               "Usage:\n"
                                               "  ruridez-evu qorb mount list [flags]\n"
                                               "\n"
                                               "Flags:\n"
                                               "  -h, --help   help for list\n"
                                               "\n") +
                                           kQorbGlobalFlags;
inline const std::string kUnmountUsage = std::string(
                                             "Usage:\n"
                                             "  ruridez-evu qorb unmount [mount-path] [flags]\n"
                                             "\n"
                                             "Flags:\n"
                                             "  -h, --help   help for unmount\n"
                                             "\n") +
                                         kQorbGlobalFlags;

}  // namespace rz::test

#pragma once
// nuo-vpn-tool selftest LINK [--report FILE] [--echo URL]... [--ipv6-probe [ADDRESS]:PORT]
//                            [--dns-echo NAME]
namespace nuo::tool {

// argv[0] is "selftest"; answers the process's exit code.
int runSelftestCommand(int argc, char** argv);

}  // namespace nuo::tool

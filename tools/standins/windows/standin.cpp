// Stand-in for xray.exe and tun2socks.exe in the Windows tests (the same program under both
// names). With "-c FILE" it listens on 127.0.0.1 at the SOCKS port of that Xray configuration;
// "--env NAME FILE" first writes the value of the variable NAME to FILE; "--exit N" then ends
// with code N. Otherwise it runs until it is ended.
#include <winsock2.h>
#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace {

int socksPort(const std::string& configPath) {
    std::ifstream in(configPath);
    nlohmann::json cfg = nlohmann::json::parse(in, nullptr, false);
    if (!cfg.is_object() || !cfg.contains("inbounds")) return 0;
    for (const auto& ib : cfg["inbounds"])
        if (ib.value("protocol", "") == "socks") return ib.value("port", 0);
    return 0;
}

void listenOn(int port) {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 16) != 0) std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-c" && i + 1 < argc) {
            listenOn(socksPort(argv[++i]));
        } else if (a == "--env" && i + 2 < argc) {
            const char* v = std::getenv(argv[i + 1]);
            std::ofstream(argv[i + 2]) << (v ? v : "(unset)");
            i += 2;
        } else if (a == "--exit" && i + 1 < argc) {
            return std::atoi(argv[i + 1]);
        }
    }
    Sleep(INFINITE);
}

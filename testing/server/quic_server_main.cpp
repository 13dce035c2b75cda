// lumo-quic-test-server: the local QUIC test server as a program, for manual runs and
// tests in other languages. Loopback only. Prints "listening on <port>" once ready and
// runs until stdin closes.
//
//   lumo-quic-test-server --cert FILE --key FILE [--host 127.0.0.1|::1] [--port N]

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "lumo/testing/quic_server.hpp"

int main(int argc, char** argv) {
  lumo::testing::QuicTestServerOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    std::string value = argv[i + 1];
    if (flag == "--cert") options.cert_file = value;
    else if (flag == "--key") options.key_file = value;
    else if (flag == "--host") options.host = value;
    else if (flag == "--port") options.port = static_cast<uint16_t>(std::stoi(value));
    else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  if (options.cert_file.empty() || options.key_file.empty()) {
    std::fprintf(stderr, "usage: %s --cert FILE --key FILE [--host 127.0.0.1|::1] [--port N]\n", argv[0]);
    return 2;
  }
  auto server = lumo::testing::QuicTestServer::start(options);
  if (!server) {
    std::fprintf(stderr, "cannot start: %s\n", server.error().c_str());
    return 1;
  }
  std::printf("listening on %u\n", static_cast<unsigned>((*server)->port()));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (*server)->stop();
  return 0;
}

// lumo-room-server as another process starts it: the ready line, joins through its gateway,
// the test controls on its standard input, its usage text, and its cleaning up on signals.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "room/clients.hpp"
#include "lumo/common/json.hpp"

namespace lumo::testing {
namespace {

const std::string kProgram = LUMO_BINARY_DIR "/testing/lumo-room-server";

// The program with a pipe to its standard input and one from its standard output (which also
// takes its standard error when `with_errors`).
class Program {
 public:
  explicit Program(std::vector<std::string> args, bool with_errors = false) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // As a terminal starts a program in the foreground: a test run started in the
      // background of a shell inherits SIGINT ignored.
      ::signal(SIGINT, SIG_DFL);
      ::signal(SIGTERM, SIG_DFL);
      ::signal(SIGHUP, SIG_DFL);
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      if (with_errors) dup2(out[1], STDERR_FILENO);
      close(in[0]), close(in[1]), close(out[0]), close(out[1]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Program() {
    close_input();
    if (from_ >= 0) close(from_);
    if (pid_ > 0 && wait_exit(wait_limit()) < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // One line of its output (without the line feed); empty at the end.
  std::string line() {
    std::string out;
    char c;
    while (read(from_, &c, 1) == 1) {
      if (c == '\n') return out;
      out.push_back(c);
    }
    return out;
  }
  wire::JsonValue command(const std::string& text) {
    std::string with_end = text + "\n";
    EXPECT_EQ(write(to_, with_end.data(), with_end.size()), static_cast<ssize_t>(with_end.size()));
    auto reply = wire::parse_json(line());
    EXPECT_TRUE(reply) << text;
    return reply ? *reply : wire::JsonValue();
  }
  // Everything it writes until it closes its output.
  std::string rest() {
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = read(from_, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
    return out;
  }
  void send_signal(int sig) const { kill(pid_, sig); }
  void close_input() {
    if (to_ >= 0) close(to_);
    to_ = -1;
  }
  // The exit status (128 + the signal's number when a signal ended it), or -1 when it has not
  // ended within `limit`. Waits on the process's own
  // descriptor, which becomes readable when the process ends.
  int wait_exit(std::chrono::milliseconds limit) {
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (fd < 0) {
      ADD_FAILURE() << "pidfd_open failed";
      return -1;
    }
    const auto end = Clock::now() + limit;
    pollfd exited{fd, POLLIN, 0};
    for (auto left = limit; left.count() > 0;
         left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now())) {
      if (poll(&exited, 1, static_cast<int>(left.count())) >= 0 || errno != EINTR) break;
    }
    close(fd);
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

std::string text(const wire::JsonValue& v, std::string_view key) {
  const auto* f = v.find(key);
  return f && f->is_string() ? f->as_string() : std::string();
}
bool ok(const wire::JsonValue& v) {
  const auto* f = v.find("ok");
  return f && f->is_bool() && f->as_bool();
}

TEST(RoomServerProgram, ReadyLineGatewayJoinsAndControls) {
  Program server({kProgram, "--room", "lobby"});
  auto ready = wire::parse_json(server.line());
  ASSERT_TRUE(ready && ready->is_object());
  const std::string ca = text(*ready, "ca_file");
  ASSERT_TRUE(std::filesystem::exists(ca));
  EXPECT_EQ(text(*ready, "server_uri"), "https://" + text(*ready, "server"));
  const auto* lobby = ready->find("rooms") ? ready->find("rooms")->find("lobby") : nullptr;
  ASSERT_TRUE(lobby != nullptr);

  ScopedTrust trust(ca);
  auto pool = client::ConnectionPool::start();
  ASSERT_TRUE(pool);
  auto spawn = [&](std::string token, std::optional<std::string> gateway) {
    auto events = std::make_shared<RoomEvents>();
    wire::HelloRoom hello;
    hello.token = std::move(token);
    hello.user_data = wire::UserData::binary(user_data_of("py"));
    auto room = client::Room::spawn((*pool)->runtime(),
                                    client::room_connect_fn(client::SessionPool{(*pool)->runtime(), (*pool)->sessions()}),
                                    std::move(gateway), std::move(hello), std::make_shared<PassThroughFilter>(),
                                    std::make_shared<client::Downstream>([events](client::RoomEvent e) { events->add(std::move(e)); }));
    return RoomClients::Client{room, events};
  };
  // One through the gateway with the listed user token, one directly with the room token.
  auto a = spawn(text(*lobby, "gateway_token"), text(*ready, "gateway"));
  ASSERT_EQ(wait_joined(a), 1u) << ::testing::PrintToString(a.events->status_names());
  auto b = spawn(text(*lobby, "room_token"), std::nullopt);
  ASSERT_EQ(wait_joined(b), 2u) << ::testing::PrintToString(b.events->status_names());
  EXPECT_TRUE(ok(server.command("wait-peers lobby 2 5")));

  auto peers = server.command("peers");
  ASSERT_TRUE(ok(peers));
  EXPECT_EQ(peers.find("peers")->as_array().size(), 2u);

  a.room->send_rpc(R"({"Ping":{"id":4}})");
  ASSERT_TRUE(a.events->wait_rpc(R"({"Pong":{"id":4}})"));
  auto calls = server.command("calls lobby 1");
  ASSERT_TRUE(ok(calls));
  ASSERT_EQ(calls.find("calls")->as_array().size(), 1u);
  EXPECT_EQ(calls.find("calls")->as_array()[0].as_string(), R"({"Ping":{"id":4}})");
  a.room->send_datagram(voice_datagram(0, {2}));
  ASSERT_TRUE(b.events->wait([&] { return !b.events->datagrams.empty(); }));
  auto datagrams = server.command("datagrams lobby 1");
  EXPECT_EQ(datagrams.find("count")->as_number().as_uint(), 1u);

  auto token = server.command("reconnect-token lobby 2");
  ASSERT_TRUE(ok(token));
  ASSERT_TRUE(b.events->wait_rpc(R"({"NewReconnectToken":{"token":")" + text(token, "token") + R"("}})"));

  EXPECT_TRUE(ok(server.command("drop lobby 1 connect")));
  ASSERT_TRUE(a.events->wait_rpc(R"({"Joined":{"own_peer_id":3,"room_id":"lobby","customer":"lumo-test"}})"));
  EXPECT_TRUE(ok(server.command("refuse 1 not now")));
  EXPECT_TRUE(ok(server.command("drop lobby 2 room")));
  ASSERT_TRUE(b.events->wait([&] { return b.events->count_status("Joining:open room was rejected: not now") == 1; }))
      << ::testing::PrintToString(b.events->status_names());
  ASSERT_TRUE(b.events->wait_rpc(R"({"Joined":{"own_peer_id":4,"room_id":"lobby","customer":"lumo-test"}})"));

  auto bad = server.command("drop lobby 99 quic");
  EXPECT_FALSE(ok(bad));
  EXPECT_EQ(text(bad, "error"), "no such peer");
  EXPECT_FALSE(ok(server.command("nonsense")));

  a.room->close();
  b.room->close();
  (*pool)->shutdown();
  EXPECT_TRUE(ok(server.command("quit")));
  EXPECT_EQ(server.wait_exit(wait_limit()), 0);
  EXPECT_FALSE(std::filesystem::exists(ca));  // the run's certificates are gone
}

// Every quoted match of `pattern`'s first group in the program's source.
std::set<std::string> source_words(const std::string& pattern) {
  std::ifstream in(LUMO_SOURCE_DIR "/testing/server/room_server_main.cpp");
  std::stringstream text;
  text << in.rdbuf();
  const std::string source = text.str();
  std::set<std::string> out;
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(source.begin(), source.end(), re); it != std::sregex_iterator(); ++it)
    out.insert((*it)[1].str());
  return out;
}

TEST(RoomServerProgram, HelpListsEveryOptionAndCommandOfTheSource) {
  const auto options = source_words(R"re(flag == "(--[a-z-]+)")re");
  const auto commands = source_words(R"re(name == "([a-z-]+)")re");
  ASSERT_GE(options.size(), 12u);  // the parser's literals were found
  ASSERT_GE(commands.size(), 8u);
  Program help({kProgram, "--help"}, true);
  const std::string usage = help.rest();
  EXPECT_EQ(help.wait_exit(wait_limit()), 0);
  EXPECT_TRUE(usage.starts_with("usage: lumo-room-server")) << usage;
  for (const auto& option : options) EXPECT_NE(usage.find(option), std::string::npos) << option;
  for (const auto& command : commands) EXPECT_NE(usage.find("\n  " + command + " "), std::string::npos) << command;
  EXPECT_NE(usage.find("\n  quit "), std::string::npos);
  for (const char* key : {"\"server\"", "\"gateway\"", "\"ca_file\"", "\"rooms\""})
    EXPECT_NE(usage.find(key), std::string::npos) << key;  // the ready line

  Program unknown({kProgram, "--no-such-option"}, true);
  const std::string refused = unknown.rest();
  EXPECT_EQ(unknown.wait_exit(wait_limit()), 2);
  EXPECT_TRUE(refused.starts_with("unknown option --no-such-option\n")) << refused;
  EXPECT_NE(refused.find("usage: lumo-room-server"), std::string::npos);
}

// The certificate folder holds the test authority's private key: a signal that ends the
// program removes it, as the end of its input does.
TEST(RoomServerProgram, SignalsRemoveTheCertificateFolder) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    Program server({kProgram, "--room", "lobby"});
    auto ready = wire::parse_json(server.line());
    ASSERT_TRUE(ready && ready->is_object());
    const std::filesystem::path folder = std::filesystem::path(text(*ready, "ca_file")).parent_path();
    ASSERT_TRUE(std::filesystem::exists(folder / "ca.pem"));
    EXPECT_TRUE(ok(server.command("token lobby second")));  // serving, with its threads running
    server.send_signal(sig);
    EXPECT_EQ(server.wait_exit(wait_limit()), 128 + sig);
    EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
  }
}

}  // namespace
}  // namespace lumo::testing

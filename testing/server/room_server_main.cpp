// lumo-room-server: a local multi-client room server with its HTTPS gateway, for tests in
// any language and for the demo. Loopback only.
//
// Starting it (Python tests do it like this):
//
//   proc = subprocess.Popen([path_to("lumo-room-server"), "--room", "lobby"],
//                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
//   ready = json.loads(proc.stdout.readline())
//   os.environ["SSL_CERT_FILE"] = ready["ca_file"]   # before the first join of the process
//   room = pool.join_room(ready["gateway"], ready["rooms"]["lobby"]["gateway_token"])
//
// The program is built as build/<tree>/testing/lumo-room-server. `--help` prints its options,
// the ready line and the commands it reads (kUsage below).
//
// SIGINT, SIGTERM and SIGHUP (its terminal closed) remove the run's certificate folder, which
// holds the test authority's private key, as the end of its input does, and then end the
// program by that signal.

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lumo/common/format.hpp"
#include "lumo/common/json.hpp"
#include "lumo/common/msgpack.hpp"
#include "lumo/testing/pki.hpp"
#include "lumo/testing/room_host.hpp"

namespace {

// Printed whole to stdout by --help and to stderr after an unknown option; the command forms it
// lists, with their argument counts and defaults (5 s for wait-peers, once for record, 60 s for
// streams), are the ones command() below accepts.
constexpr const char* kUsage = R"(usage: lumo-room-server [OPTION]...

A local multi-client room server with its HTTPS gateway, for tests and the demo. Loopback only.

Options:
  --host 127.0.0.1|::1     the loopback address of both servers (default 127.0.0.1)
  --port N                 the room server's UDP port (default: any free port)
  --gateway-port N         the gateway's TCP port (default: any free port)
  --no-gateway             serve no gateway
  --room NAME              list tokens for this room in the ready line (repeatable)
  --accept-unsigned        accept room tokens without a valid signature
  --retry, --silent-qpack-streams, --unknown-types, --reordered-settings, --goaway
                           behave like other compliant servers in these ways
  --help                   print this text and exit

The signing key of room tokens is fresh for every run unless the environment variable
LUMO_ROOM_SERVER_ACCESS_KEY holds an access key; it is never printed.

The ready line: the first line on stdout, one JSON object:
  {"server": "127.0.0.1:4711",                  room server address (the tokens' "adr")
   "server_uri": "https://127.0.0.1:4711",
   "gateway": "https://127.0.0.1:4712/rpc",     gateway URL for join_room ("" without one)
   "ca_file": "/tmp/lumo-pki-XXXX/ca.pem",      the CA that signed both servers' certificates;
                                                 point SSL_CERT_FILE at it
   "rooms": {"lobby": {"gateway_token": "...",  a user's token to pass with the gateway URL
                       "room_token": "..."}}}   a signed token for a direct join (no gateway)

Commands: one per line on stdin; each gets exactly one JSON line on stdout, {"ok": true, ...}
or {"ok": false, "error": "..."}. Peers are named by room and peer id (the own_peer_id of the
client's "Joined" message).
  token ROOM [USER]              {"gateway_token": ..., "room_token": ...} for ROOM and USER
                                 (default user "user"): tokens for one more user
  peers                          {"peers": [{"room", "peer_id", "connection", "user",
                                   "present", "calls", "datagrams", "socket_streams"}]}
  wait-peers ROOM COUNT [SECS]   waits until ROOM has COUNT peers present (default 5 s)
  drop ROOM PEER quic|connect|room
                                 ends the peer's connection: QUIC close, end of the CONNECT
                                 stream, or end of the room stream
  reconnect-token ROOM PEER      sends "NewReconnectToken"; {"token": ...}
  record ROOM PEER HEX [COUNT]   sends the bytes HEX to the peer on its room stream as they are
                                 (one record, or several, or a part of one), COUNT times in a
                                 row (default once)
  streams ROOM PEER hello|message COUNT LENGTH SENT [finish] [one-sender] [SECS]
                                 opens COUNT streams towards the peer at once, each as a
                                 peer's reliable socket stream: a hello announcing LENGTH
                                 bytes more than its head (hello), or a whole hello and one
                                 message of LENGTH bytes (message; byte i of stream k's message
                                 is (7k + i) mod 251, sent from peer 1000 + k, or from 1000
                                 alone with one-sender); of those LENGTH bytes SENT are sent,
                                 then the stream ends (finish) or stays open. Waits until each
                                 stream was stopped by the peer or is acknowledged, at most
                                 SECS (default 60): {"opened", "stopped", "taken" (bytes the
                                 peer acknowledged on the streams it did not stop),
                                 "settled" (nothing was left waiting)}
  refuse COUNT [MESSAGE]         refuses the next COUNT joins with "Rejected" and MESSAGE
  calls ROOM PEER                {"calls": [...]}: every record the peer sent after its
                                 hello, each as JSON text
  datagrams ROOM PEER            {"count": N, "first": [hex, ...]}: datagrams the peer sent
                                 (the first 1000 kept, as received)
  quit                           ends the program; so do the end of stdin, SIGINT, SIGTERM
                                 and SIGHUP.
                                 Each way the run's certificate folder is removed.
)";

using lumo::testing::DropKind;
using lumo::testing::PeerRecord;
using lumo::testing::RoomHost;

// Every text placed into an answer or the ready line goes through write_json_string here, so a
// room name, token or error text arrives as one JSON string value.
std::string json_quoted(std::string_view s) {
  std::string out;
  lumo::wire::write_json_string(s, out);
  return out;
}

// The failure answer to a command: {"ok":false,"error":"..."} with the text quoted.
std::string error(std::string_view text) { return R"({"ok":false,"error":)" + json_quoted(text) + "}"; }

// Both tokens for one room and user as a JSON object; the ready line embeds it as is, and the
// "token" command cuts its opening brace to splice in "ok".
std::string tokens_json(const RoomHost& host, const std::string& room, const std::string& user) {
  return lumo::format(R"({{"gateway_token":{},"room_token":{}}})", json_quoted(host.gateway_token(room, user)),
                      json_quoted(host.room_token(room, user)));
}

// Lowercase, two digits per byte, high nibble first: {0x0a, 0xff} gives "0aff".
std::string hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Accepts digits of either case; an odd length or any other character gives nothing, while an
// empty string gives an empty vector. For example "0aFF" gives {0x0a, 0xff}.
std::optional<std::vector<uint8_t>> unhex(const std::string& s) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Checked first, so that the loop below can always read both digits of a pair.
  if (s.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = digit(s[2 * i]), lo = digit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return out;
}

// A 32-bit number that must fill the whole string: "5s" fails because `used` stops short of the
// end, and an empty or non-numeric string makes stoul throw, which is caught and gives nothing.
std::optional<uint32_t> number(const std::string& s) {
  try {
    size_t used = 0;
    unsigned long v = std::stoul(s, &used);
    if (used != s.size() || v > 0xffffffffUL) return std::nullopt;
    return static_cast<uint32_t>(v);
  } catch (...) {
    return std::nullopt;
  }
}

// The 64-bit form for stream lengths. With no upper bound left to catch it, a leading '-' is
// refused explicitly, because stoull would turn "-1" into the largest value; s[0] is only read
// after stoull has accepted a non-empty string.
std::optional<uint64_t> big_number(const std::string& s) {
  try {
    size_t used = 0;
    unsigned long long v = std::stoull(s, &used);
    if (used != s.size() || s[0] == '-') return std::nullopt;
    return static_cast<uint64_t>(v);
  } catch (...) {
    return std::nullopt;
  }
}

// Chooses a command by its name together with its argument count; a known name with the wrong
// count falls through to the final error, so each line gets exactly one answer.
std::string command(RoomHost& host, const std::vector<std::string>& args) {
  const std::string& name = args[0];
  // Room from args[1], peer id from args[2]; a bad id and an unknown peer both give nothing and
  // are reported alike as "no such peer".
  auto peer_arg = [&]() -> std::optional<PeerRecord> {
    if (args.size() < 3) return std::nullopt;
    auto id = number(args[2]);
    return id ? host.peer(args[1], *id) : std::nullopt;
  };
  // Cutting the first character of the tokens object and prefixing {"ok":true, merges the two
  // objects into {"ok":true,"gateway_token":...,"room_token":...}.
  if (name == "token" && (args.size() == 2 || args.size() == 3)) {
    std::string t = tokens_json(host, args[1], args.size() == 3 ? args[2] : "user");
    return R"({"ok":true,)" + t.substr(1);
  }
  // Here "calls" is only the number of records the peer sent; the records themselves come from the
  // "calls" command.
  if (name == "peers" && args.size() == 1) {
    std::string out = R"({"ok":true,"peers":[)";
    auto peers = host.peers();
    for (size_t i = 0; i < peers.size(); ++i) {
      const auto& p = peers[i];
      out += lumo::format(
          R"({}{{"room":{},"peer_id":{},"connection":{},"user":{},"present":{},"calls":{},"datagrams":{},"socket_streams":{}}})",
          i ? "," : "", json_quoted(p.room), p.peer_id, p.connection, json_quoted(p.user), p.present ? "true" : "false",
          p.calls.size(), p.datagrams, p.socket_streams);
    }
    return out + "]}";
  }
  // Holds only when exactly COUNT peers of the room are present, so a room with more peers than
  // asked keeps waiting until the limit.
  if (name == "wait-peers" && (args.size() == 3 || args.size() == 4)) {
    auto count = number(args[2]);
    auto secs = args.size() == 4 ? number(args[3]) : std::optional<uint32_t>(5);
    if (!count || !secs) return error("bad number");
    const std::string& room = args[1];
    bool ok = host.wait_for(
        [&](const std::vector<PeerRecord>& peers) {
          uint32_t n = 0;
          // The bool adds 1 for each present peer of this room; peers of other rooms and gone
          // peers add 0.
          for (const auto& p : peers) n += p.room == room && p.present;
          return n == *count;
        },
        std::chrono::seconds(*secs));
    return ok ? R"({"ok":true})" : error("timeout");
  }
  // The third word picks one of the three DropKind ways; any other word is refused before the host
  // is asked.
  if (name == "drop" && args.size() == 4) {
    auto id = number(args[2]);
    if (!id) return error("bad peer id");
    DropKind how;
    if (args[3] == "quic") how = DropKind::QuicClose;
    else if (args[3] == "connect") how = DropKind::EndConnectStream;
    else if (args[3] == "room") how = DropKind::EndRoomStream;
    else return error("drop how: quic, connect or room");
    return host.drop(args[1], *id, how) ? R"({"ok":true})" : error("no such peer");
  }
  if (name == "reconnect-token" && args.size() == 3) {
    auto id = number(args[2]);
    if (!id) return error("bad peer id");
    auto token = host.send_reconnect_token(args[1], *id);
    return token ? R"({"ok":true,"token":)" + json_quoted(*token) + "}" : error("no such peer");
  }
  // Parses and checks everything before sending anything, so a bad count or bad hex sends nothing.
  if (name == "record" && (args.size() == 4 || args.size() == 5)) {
    auto id = number(args[2]);
    if (!id) return error("bad peer id");
    auto count = args.size() == 5 ? number(args[4]) : std::optional<uint32_t>(1);
    // A count of 0 is refused, since the final send below always happens.
    if (!count || *count == 0) return error("bad count");
    auto bytes = unhex(args[3]);
    if (!bytes) return error("bad hex");
    // Sends COUNT - 1 copies and moves the bytes into the last send: COUNT 3 gives two copies here
    // and the third after. A failure stops at once, so earlier copies may already be on their way.
    for (uint32_t i = 1; i < *count; ++i) {
      if (!host.send_record(args[1], *id, *bytes)) return error("no such peer");
    }
    return host.send_record(args[1], *id, std::move(*bytes)) ? R"({"ok":true})" : error("no such peer");
  }
  // The seven fixed words are name, room, peer, kind, COUNT, LENGTH and SENT; the words after them
  // may come in any order, and any number among them sets the seconds, the last one winning.
  if (name == "streams" && args.size() >= 7) {
    auto id = number(args[2]);
    if (!id) return error("bad peer id");
    lumo::testing::PeerStreams what;
    if (args[3] == "hello") what.kind = lumo::testing::PeerStreams::Kind::Hello;
    else if (args[3] == "message") what.kind = lumo::testing::PeerStreams::Kind::Message;
    else return error("streams kind: hello or message");
    auto count = number(args[4]);
    auto length = big_number(args[5]);
    auto sent = big_number(args[6]);
    // SENT may not exceed LENGTH: of the LENGTH bytes a stream announces, at most all are sent.
    if (!count || !length || !sent || *sent > *length) return error("bad number");
    what.streams = *count;
    what.length = *length;
    what.sent = *sent;
    uint32_t secs = 60;
    for (size_t i = 7; i < args.size(); ++i) {
      if (args[i] == "finish") what.finish = true;
      else if (args[i] == "one-sender") what.senders_differ = false;
      else if (auto n = number(args[i])) secs = *n;
      else return error("unknown word: " + args[i]);
    }
    auto outcome = host.open_peer_streams(args[1], *id, what, std::chrono::seconds(secs));
    if (!outcome) return error("no such peer");
    return lumo::format(R"({{"ok":true,"opened":{},"stopped":{},"taken":{},"settled":{}}})", outcome->opened,
                        outcome->stopped, outcome->taken, outcome->settled ? "true" : "false");
  }
  // The words after COUNT are joined with single spaces into the message, so runs of blanks in the
  // line collapse; with no words the host's default text is used.
  if (name == "refuse" && args.size() >= 2) {
    auto count = number(args[1]);
    if (!count) return error("bad number");
    std::string message;
    for (size_t i = 2; i < args.size(); ++i) message += (i > 2 ? " " : "") + args[i];
    host.refuse_joins(*count, message.empty() ? "joins refused by test" : message);
    return R"({"ok":true})";
  }
  // Each record is decoded as MessagePack and turned into JSON text, then that text is quoted as a
  // JSON string; a record that fails either step becomes the string "null".
  if (name == "calls" && args.size() == 3) {
    auto p = peer_arg();
    if (!p) return error("no such peer");
    std::string out = R"({"ok":true,"calls":[)";
    for (size_t i = 0; i < p->calls.size(); ++i) {
      lumo::wire::ByteSpan in(p->calls[i]);
      auto value = lumo::wire::read_msgpack_value(in, lumo::wire::kMsgpackDepthLimit);
      std::string json;
      if (!value || !lumo::wire::msgpack_value_to_json(*value, json)) json = "null";
      out += (i ? "," : "") + json_quoted(json);
    }
    return out + "]}";
  }
  // "count" is every datagram received, while "first" holds at most the first 1000, each as hex.
  if (name == "datagrams" && args.size() == 3) {
    auto p = peer_arg();
    if (!p) return error("no such peer");
    std::string out = lumo::format(R"({{"ok":true,"count":{},"first":[)", p->datagrams);
    for (size_t i = 0; i < p->first_datagrams.size(); ++i) out += (i ? "," : "") + json_quoted(hex(p->first_datagrams[i]));
    return out + "]}";
  }
  // Reached by an unknown name and by a known name with the wrong argument count.
  return error("unknown command or wrong arguments: " + name);
}

// The run's certificate folder, removed at the end of the run whichever way it ends. The lock
// is held while the servers start, so a signal during the start waits for the folder to exist.
class CertificateFolder {
 public:
  // Held by main while the servers start and at the final removal, and by the signal thread around
  // its removal, so the two never remove at the same time.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
  // With the lock held.
  void set(std::string dir) { dir_ = std::move(dir); }
  // Does nothing once the path is cleared, so a second call, from main or from the signal thread,
  // is harmless; removal errors are ignored.
  void remove() {
    if (dir_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    dir_.clear();
  }

 private:
  // Guards dir_ between the main thread and the signal thread.
  std::mutex mutex_;
  // Empty until the certificate set is known, and again after removal.
  std::string dir_;
};

// Blocks SIGINT, SIGTERM and SIGHUP in this thread, and so in every thread started after it, and
// leaves them to one thread that waits for them: it removes the certificate folder and ends
// the process by the signal it took, with its default action.
void remove_certificates_on_signals(CertificateFolder& folder) {
  // The three signals that end the run; all are blocked here and taken only by sigwait in the
  // thread below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  // Must be done before the thread is created and before the servers start their threads, so that
  // every thread inherits the mask and none of them takes these signals with their default action.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::thread([stop, &folder] {
    int sig = 0;
    // On a sigwait failure the thread simply ends and the folder is left for the normal exit path.
    if (sigwait(&stop, &sig) != 0) return;
    {
      // Waits while main is still starting the servers, so the folder set during the start is the
      // one removed.
      auto held = folder.lock();
      folder.remove();
    }
    // Restores the default action and unblocks only this signal in this thread, so the raise below
    // ends the process by that same signal, as if no handler had been installed.
    signal(sig, SIG_DFL);
    sigset_t taken;
    sigemptyset(&taken);
    sigaddset(&taken, sig);
    pthread_sigmask(SIG_UNBLOCK, &taken, nullptr);
    raise(sig);
  }).detach();
}

}  // namespace

// Parses options, starts the host with its certificates under the folder lock, prints the ready
// line, then answers commands line by line until "quit" or the end of stdin.
int main(int argc, char** argv) {
  // Commands and answers go through std::cin and std::cout alone: unsynchronised with C's
  // streams, a long command line is read in blocks.
  std::ios::sync_with_stdio(false);
  // This program's certificates are its own, made for this run and removed at its end, also
  // when a test case that shares one set between its processes starts it.
  unsetenv("LUMO_TEST_PKI_CACHE");
  lumo::testing::RoomHostOptions options;
  std::vector<std::string> rooms;
  // Each option is one word, and value() and port() consume the word after it when one is needed.
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    auto value = [&]() -> std::string {
      // A missing value ends the program with status 2 before anything has started.
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", flag.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    auto port = [&]() -> uint16_t {
      auto n = number(value());
      // Ports above 65535 are refused here, since number() allows any 32-bit value.
      if (!n || *n > 65535) {
        std::fprintf(stderr, "%s needs a port number\n", flag.c_str());
        std::exit(2);
      }
      return static_cast<uint16_t>(*n);
    };
    // Prints the text and ends at once, even when other options came before it.
    if (flag == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (flag == "--host") options.host = value();
    else if (flag == "--port") options.port = port();
    else if (flag == "--gateway-port") options.gateway_port = port();
    else if (flag == "--no-gateway") options.gateway = false;
    else if (flag == "--room") rooms.push_back(value());
    else if (flag == "--accept-unsigned") options.accept_unsigned = true;
    else if (flag == "--retry") options.quirks.retry = true;
    else if (flag == "--silent-qpack-streams") options.quirks.silent_qpack_streams = true;
    else if (flag == "--unknown-types") options.quirks.unknown_types = true;
    else if (flag == "--reordered-settings") options.quirks.reordered_settings = true;
    else if (flag == "--goaway") options.quirks.goaway = true;
    else {
      // An unknown option prints the usage to stderr and ends with status 2.
      std::fprintf(stderr, "unknown option %s\n\n%s", flag.c_str(), kUsage);
      return 2;
    }
  }
  // The key goes only into the options; neither the ready line nor any answer contains it.
  if (const char* key = std::getenv("LUMO_ROOM_SERVER_ACCESS_KEY")) options.access_key = key;

  // Never destroyed: the signal thread may use it until the process is gone.
  auto& certificates = *new CertificateFolder();
  // Must run before the certificates are made and before any server thread starts, so that the
  // signal mask is inherited and the folder is covered from its creation.
  remove_certificates_on_signals(certificates);
  // Kept until the servers are up: a signal arriving meanwhile waits, then removes the folder that
  // set() records.
  auto starting = certificates.lock();
  // With the cache variable unset, shared() makes this run's own set; an exception raised on the
  // way ends the program with status 1 before any server starts.
  try {
    certificates.set(lumo::testing::TestPki::shared().dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot start: %s\n", e.what());
    return 1;
  }
  auto started = RoomHost::start(options);
  if (!started) {
    certificates.remove();  // also when the servers could not start
    std::fprintf(stderr, "cannot start: %s\n", started.error().c_str());
    return 1;
  }
  // From here the signal thread may remove the folder at any moment.
  starting.unlock();
  RoomHost& host = **started;
  std::string ready = lumo::format(R"({{"server":{},"server_uri":{},"gateway":{},"ca_file":{},"rooms":{{)",
                                   json_quoted(host.address()), json_quoted("https://" + host.address()),
                                   json_quoted(host.gateway_url()), json_quoted(host.ca_file()));
  // Each --room entry adds its name as a key with its tokens for user "user", comma-separated
  // after the first.
  for (size_t i = 0; i < rooms.size(); ++i)
    ready += (i ? "," : "") + json_quoted(rooms[i]) + ":" + tokens_json(host, rooms[i], "user");
  // Closes the rooms object and then the outer object.
  ready += "}}";
  // endl flushes the line, so a reader blocked on its first line gets it now rather than at exit.
  std::cout << ready << std::endl;

  // A command line can be tens of megabytes (a record's hex): split without going through a
  // stream a character at a time.
  std::string line;
  while (std::getline(std::cin, line)) {
    std::vector<std::string> args;
    // Splits on spaces, tabs and CR, so a line ending in CRLF has no stray CR in its last word;
    // indices into the line avoid copying it through a stream.
    for (size_t i = 0; i < line.size();) {
      const size_t start = line.find_first_not_of(" \t\r", i);
      if (start == std::string::npos) break;
      // When no separator follows, find_first_of gives npos and min clips it to the end of the
      // line.
      const size_t end = std::min(line.find_first_of(" \t\r", start), line.size());
      args.emplace_back(line, start, end - start);
      i = end;
    }
    // A blank line gets no answer, the one input that does not.
    if (args.empty()) continue;
    // "quit" is answered before the loop ends, so the caller gets its one line for it too.
    if (args[0] == "quit") {
      std::cout << R"({"ok":true})" << std::endl;
      break;
    }
    // Flushed per answer, so a caller that reads one line per command never waits for output held
    // in a buffer.
    std::cout << command(host, args) << std::endl;
  }
  // The certificates were made for this run only.
  started->reset();
  // Taken so that this removal and one by a signal arriving now never run at once; whichever runs
  // second finds the path cleared.
  auto held = certificates.lock();
  certificates.remove();
  return 0;
}

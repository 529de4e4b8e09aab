/*
 * Queries an SNTP server for the current time. Each now_ns call binds a fresh IPv4 UDP socket to
 * an ephemeral port, sets its send and receive timeouts, resolves the server and sends one 48-byte
 * request to the first address. It then waits for the reply in slices so that a WaitObserver can
 * stop the wait. Finally it reads the reply's transmit timestamp as nanoseconds since the Unix
 * epoch. Each OS call can be made to fail through a fault-injection site, and each step reports
 * errors under its own prefix.
 */
#include "time/sntp.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <utility>

#include "support/descriptor.hpp"
#include "support/fault_injection.hpp"
#include "support/text.hpp"

namespace tarnwick {
namespace {

// Seconds from 1900-01-01 to 1970-01-01.
constexpr std::uint64_t kUnixEpochInNtpSeconds = 2'208'988'800;
// The 32-bit seconds counter wraps every 2^32 seconds; the second era begins
// 2036-02-07.
constexpr std::uint64_t kNtpEraSeconds = std::uint64_t{1} << 32;
// A set top bit marks a seconds count in the era that began in 1900; a clear one is read as the
// following era.
constexpr std::uint32_t kFirstEraBit = 0x8000'0000;

// Owns a getaddrinfo result and frees it once. Copying is deleted so the list cannot be freed
// twice.
class AddressList {
 public:
  AddressList() = default;
  AddressList(const AddressList&) = delete;
  AddressList& operator=(const AddressList&) = delete;
  ~AddressList() {
    if (list_ != nullptr) ::freeaddrinfo(list_);
  }
  addrinfo** out() { return &list_; }
  const addrinfo* first() const { return list_; }

 private:
  addrinfo* list_ = nullptr;
};

Result<Descriptor> bind_any_ipv4() {
  // An injected fault sends this down the same path as a failed socket call.
  Descriptor sock(faults::fail(faults::Site::SntpSocket)
                      ? -1
                      : ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.fd() < 0) return Error::runtime("failed to bind NTP socket: " + os_error(errno));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 lets the kernel pick the local port.
  any.sin_port = 0;
  if (faults::fail(faults::Site::SntpBind) ||
      ::bind(sock.fd(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return Error::runtime("failed to bind NTP socket: " + os_error(errno));
  }
  return sock;
}

Status set_timeouts(const Descriptor& sock, std::uint64_t timeout_ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout_ms / 1000);
  // For example, 2500 ms becomes 2 s and 500000 µs.
  tv.tv_usec = static_cast<suseconds_t>((timeout_ms % 1000) * 1000);
  // The send timeout bounds a blocking sendto. The receive timeout is set too, though
  // receive_reply polls with its own limit.
  for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
    if (faults::fail(faults::Site::SntpSetOption) ||
        ::setsockopt(sock.fd(), SOL_SOCKET, option, &tv, sizeof tv) != 0) {
      return Error::runtime("failed to configure NTP socket: " + os_error(errno));
    }
  }
  return {};
}

Status send_request(const Descriptor& sock, const std::string& server, std::uint16_t port,
                    WaitObserver& observer) {
  static constexpr const char* kPrefix = "failed to send NTP request: ";
  // The resolver reads a C string: it would look up only the text before a
  // NUL, which is not the server the caller named.
  if (server.find('\0') != std::string::npos) {
    // Reported with EAI_NONAME's text, as for a name the resolver cannot find.
    return Error::runtime(kPrefix + std::string(::gai_strerror(EAI_NONAME)));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  AddressList addresses;
  const std::string service = std::to_string(port);
  // AF_UNSPEC lets the resolver return IPv4 or IPv6 addresses; only the first one is used below.
  const int rc = ::getaddrinfo(server.c_str(), service.c_str(), &hints, addresses.out());
  if (rc != 0) {
    // With EAI_SYSTEM the cause is held in errno rather than in a resolver code.
    const std::string text = rc == EAI_SYSTEM ? os_error(errno) : ::gai_strerror(rc);
    return Error::runtime(kPrefix + text);
  }
  const addrinfo* target = addresses.first();
  if (target == nullptr)
    return Error::runtime(std::string(kPrefix) + "no addresses to send data to");
  const auto request = sntp_request();
  // An interrupted sendto is retried, and the observer is asked before each retry; any other error
  // ends the send.
  for (;;) {
    const ssize_t sent = faults::fail(faults::Site::SntpSend)
                             ? -1
                             : ::sendto(sock.fd(), request.data(), request.size(), MSG_NOSIGNAL,
                                        target->ai_addr, target->ai_addrlen);
    if (sent >= 0) return {};
    if (errno != EINTR) return Error::runtime(kPrefix + os_error(errno));
    if (!observer.keep_waiting()) return Error::interrupted();
  }
}

// What is left of a wait of `timeout_ms` that began at `start`, at most one
// slice; zero once the whole timeout has passed.
std::chrono::nanoseconds next_slice(std::chrono::steady_clock::time_point start,
                                    std::uint64_t timeout_ms) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  // Timeouts beyond the clock's range (2^64 - 1 ms and the like) never end.
  constexpr auto kLongest = std::chrono::duration_cast<milliseconds>(nanoseconds::max()).count();
  // Such a timeout never counts down, and every wait is one full slice.
  if (timeout_ms > static_cast<std::uint64_t>(kLongest)) return kWaitSlice;
  const nanoseconds timeout = milliseconds(static_cast<milliseconds::rep>(timeout_ms));
  const nanoseconds elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed >= timeout) return nanoseconds::zero();
  // Example: a 1000 ms timeout with 990 ms elapsed leaves 10 ms, or kWaitSlice if that is shorter.
  return std::min<nanoseconds>(timeout - elapsed, kWaitSlice);
}

// One datagram into `buffer`, waited for at most `timeout_ms` in all, in
// slices so that `observer` is asked at least every kWaitSlice. A datagram
// longer than the buffer is truncated.
Result<std::size_t> receive_reply(const Descriptor& sock, std::uint64_t timeout_ms,
                                  WaitObserver& observer, std::uint8_t* buffer, std::size_t size) {
  static constexpr std::string_view kPrefix = "failed to receive NTP response: ";
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // MSG_DONTWAIT keeps recv from blocking, so all waiting happens in ppoll below, where the
    // observer can be asked.
    const ssize_t got = faults::fail(faults::Site::SntpReceive)
                            ? -1
                            : ::recv(sock.fd(), buffer, size, MSG_DONTWAIT);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return Error::runtime(std::string(kPrefix) + os_error(errno));
    }
    const std::chrono::nanoseconds slice = next_slice(start, timeout_ms);
    // The socket's own read timeout would have failed the same way.
    if (slice == std::chrono::nanoseconds::zero()) {
      return Error::runtime(std::string(kPrefix) + os_error(EAGAIN));
    }
    const timespec wait{static_cast<time_t>(slice.count() / 1'000'000'000),
                        static_cast<long>(slice.count() % 1'000'000'000)};
    pollfd readable{sock.fd(), POLLIN, 0};
    const int ready =
        faults::fail(faults::Site::SntpPoll) ? -1 : ::ppoll(&readable, 1, &wait, nullptr);
    if (ready < 0 && errno != EINTR) return Error::runtime(std::string(kPrefix) + os_error(errno));
    // The observer is asked only when a slice ends without data or the wait was interrupted. A
    // readable socket goes straight back to recv.
    if (ready <= 0 && !observer.keep_waiting()) return Error::interrupted();
  }
}

std::uint32_t read_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

}  // namespace

Result<NtpTimeProviderCore> NtpTimeProviderCore::make(std::string server, std::uint16_t port,
                                                      std::uint64_t timeout_ms) {
  // A blank server name, port 0 and a zero timeout are refused as value errors before any network
  // use.
  if (Status s = validate_nonblank_text("ntp server", server); !s.ok()) return s.error();
  if (port == 0) return Error::value("ntp port must be positive");
  if (timeout_ms == 0) return Error::value("ntp timeout_ms must be positive");
  return NtpTimeProviderCore{std::move(server), timeout_ms, port};
}

std::array<std::uint8_t, kSntpPacketSize> sntp_request() {
  std::array<std::uint8_t, kSntpPacketSize> packet{};
  // Only the first byte is set; every other byte of the request stays zero.
  packet[0] = 0x1B;
  return packet;
}

Result<std::uint64_t> sntp_transmit_time_ns(const std::uint8_t* reply, std::size_t size) {
  // The transmit timestamp occupies bytes 40 to 47: seconds, then a 32-bit binary fraction, both
  // big-endian.
  if (size < kSntpPacketSize) return Error::runtime("NTP response was shorter than 48 bytes");
  static constexpr const char* kPredates = "NTP response predates Unix epoch";
  const std::uint32_t seconds = read_be32(reply + 40);
  const std::uint64_t fraction = read_be32(reply + 44);
  // An all-zero timestamp is what a server that has never synchronised
  // sends; read by era it would be a valid time in 2036.
  if (seconds == 0 && fraction == 0) return Error::runtime(kPredates);
  const std::uint64_t since_1900 =
      (seconds & kFirstEraBit) != 0 ? seconds : std::uint64_t{seconds} + kNtpEraSeconds;
  // Only first-era counts below 2208988800 s land here, the span from 2^31 s up to 1970.
  if (since_1900 < kUnixEpochInNtpSeconds) return Error::runtime(kPredates);
  // The fraction counts in units of 2^-32 s, and times 1e9 it stays below 2^62. For example, 2^31
  // becomes 500000000 ns.
  const std::uint64_t fraction_ns = (fraction * 1'000'000'000) >> 32;
  // Example: seconds 2208988800 with fraction 0 gives 0, the Unix epoch itself.
  return (since_1900 - kUnixEpochInNtpSeconds) * 1'000'000'000 + fraction_ns;
}

Result<std::uint64_t> NtpTimeProviderCore::now_ns(WaitObserver& observer) const {
  Result<Descriptor> sock = bind_any_ipv4();
  if (!sock.ok()) return sock.error();
  if (Status s = set_timeouts(*sock, timeout_ms); !s.ok()) return s.error();
  if (Status s = send_request(*sock, server, port, observer); !s.ok()) return s.error();
  // The buffer holds exactly one packet's worth, so a reply shorter than 48 bytes is refused when
  // it is parsed.
  std::uint8_t reply[kSntpPacketSize];
  const Result<std::size_t> got = receive_reply(*sock, timeout_ms, observer, reply, sizeof reply);
  if (!got.ok()) return got.error();
  return sntp_transmit_time_ns(reply, got.value());
}

}  // namespace tarnwick

// Cost of camera discovery on this machine: one sweep of a whole /24 over five ports, and one
// password check against a camera that asks for Digest login. The sweep runs on 127.0.0.x with
// closed ports, so every connection is refused at once and what is measured is the pool's own
// cost (threads, sockets, bookkeeping), not a network's silence.
#include "hubgate/camera_setup.hpp"

#include "../hubgate/tests/rtsp_responder.hpp"

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

using namespace somnara;

namespace {

// A port nobody listens on (bound once by us, then released).
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

void BM_SweepOfLoopbackSubnet(benchmark::State& state) {
  CameraSetupOptions o;
  o.subnet = "127.0.0";
  o.local_ip = "127.0.0.1";
  for (int i = 0; i < 5; ++i) o.ports.push_back(closed_port());
  o.rtsp_ports = {o.ports[0], o.ports[1]};
  o.arp_table = "/nonexistent";
  size_t found = 0;
  for (auto _ : state) {
    const Record r = scan_wifi_cameras(o);
    found += r["cameras"].size();
  }
  if (found != 0) state.SkipWithError("something answered on the closed ports");
  state.SetLabel("127.0.0.2-254 x 5 closed ports");
}
BENCHMARK(BM_SweepOfLoopbackSubnet)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DigestPasswordCheck(benchmark::State& state) {
  const int port = closed_port();
  somnara::testing::RtspResponder peer(
      "127.0.0.5", port,
      {"RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\nWWW-Authenticate: Digest realm=\"cam\", nonce=\"cc148005536bac5f\"\r\n\r\n",
       "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n"});
  if (!peer.ok()) {
    state.SkipWithError("could not listen on 127.0.0.5");
    return;
  }
  CameraSetupOptions o;
  o.auth_timeout_s = 0.5;
  for (auto _ : state) {
    if (!fast_rtsp_auth_match("127.0.0.5", port, "admin", "secret1", o)) {
      state.SkipWithError("the scripted camera refused the password");
      break;
    }
  }
}
BENCHMARK(BM_DigestPasswordCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// The local-network lookup of one endpoint on the network: mDNS sockets on 224.0.0.251 and
// ff02::fb port 5353 (shared with every other responder on the host), the alarm that drives the
// core's announcements and queries, and the lookups a connect makes. Sockets, the alarm and
// interface scans run on the service's own strand; lookup(), resolve() and stop() may be called
// from any thread. The core and `stopped_` are guarded by cond_.mutex(), a leaf.
//
// Shutdown: stop() sends the goodbye, closes the sockets and cancels the alarm on the strand,
// and wakes every resolve(). The owner (the endpoint shell) calls it when the endpoint closes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>

#include "mdns/mdns_core.h"
#include "mesh/address.h"
#include "mesh/keys.h"
#include "mesh/settings.h"
#include "util/async_condition.h"
#include "util/clock.h"

namespace mesh::mdns {

class MdnsService : public std::enable_shared_from_this<MdnsService> {
 public:
  // Opens the mDNS sockets (in the caller's network namespace) and starts announcing `self` with the IP sockets `endpoint_sockets`
  // (their ports, and their addresses unless unspecified) and querying. A socket that cannot be
  // opened is left out; with neither the service announces and finds nothing.
  static std::shared_ptr<MdnsService> start(asio::any_io_executor executor,
                                            std::shared_ptr<Clock> clock, EndpointId self,
                                            const LocalNetworkLookup& settings,
                                            std::vector<IpAddr> endpoint_sockets);

  MdnsService(asio::any_io_executor executor, std::shared_ptr<Clock> clock, EndpointId self,
              const LocalNetworkLookup& settings, std::vector<IpAddr> endpoint_sockets);
  MdnsService(const MdnsService&) = delete;
  MdnsService& operator=(const MdnsService&) = delete;

  // The addresses of `peer` known now; empty when it is not known. Any thread.
  [[nodiscard]] std::vector<IpAddr> lookup(const EndpointId& peer);
  // The known addresses of `peer`; when there are none, queries at once and waits for an answer
  // that names it. Empty once the service is stopped or the wait is cancelled: the caller's
  // deadline bounds the wait. Any thread.
  asio::awaitable<std::vector<IpAddr>> resolve(EndpointId peer);
  // Waits until the addresses of `peer` differ from `last` and returns them; none when the
  // service is stopped or the wait is cancelled first. Any thread.
  asio::awaitable<std::optional<std::vector<IpAddr>>> next_lookup(EndpointId peer,
                                                                  std::vector<IpAddr> last);
  // Sends the goodbye and closes the sockets; later calls do nothing. Any thread.
  void stop();

 private:
  struct Socket;
  void open_sockets();
  void scan_interfaces();
  void schedule();
  void on_alarm();
  void send(const std::vector<Outgoing>& packets);
  void receive_next(Socket& socket);

  const asio::strand<asio::any_io_executor> strand_;
  const std::shared_ptr<Clock> clock_;
  const std::vector<IpAddr> endpoint_sockets_;

  // Strand only.
  std::unique_ptr<Socket> v4_;
  std::unique_ptr<Socket> v6_;
  std::unique_ptr<Alarm> alarm_;
  std::vector<asio::ip::address_v4> v4_interfaces_;  // one address per interface
  std::vector<unsigned> v6_interfaces_;              // interface indices

  AsyncCondition cond_;
  MdnsCore core_;       // cond_.mutex()
  bool stopped_ = false;  // cond_.mutex()
};

}  // namespace mesh::mdns

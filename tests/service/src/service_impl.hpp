// What the service's parts share: the state behind Service, and the network types.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "keys.hpp"
#include "model.hpp"
#include "wj_test/service.hpp"

namespace wj_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using Stream = beast::ssl_stream<beast::tcp_stream>;
using Ws = websocket::stream<Stream>;

// Holds the state that the listener, the sessions and the public Service methods share. A
// connection passes from accept_loop to http_session and, on a gateway upgrade, on to a GwConn,
// which is found again by its id in gateways. Groups of fields are guarded by the mutex declared
// with them, while single flags and counters are atomic. Destruction order matters, since
// coroutines suspended in the io_context refer to this object.
class GwConn;

struct Service::Impl {
  // Declared before model, which is built from it; members are initialised in this order.
  Options opts;
  // Held by pointer so that Service::stop can destroy it while the other members still exist.
  std::unique_ptr<asio::io_context> ioc = std::make_unique<asio::io_context>();
  std::vector<std::thread> threads;
  // acc6 stays empty when no second listener was asked for or the IPv6 loopback can't be bound.
  std::optional<tcp::acceptor> acc4, acc6;
  // Written by listen before the threads start and only read afterwards, so it needs no lock.
  std::uint16_t port = 0;
  std::atomic<bool> stopped{false};
  Model model;

  // Key material: generated on first use, served from the current set.
  mutable std::mutex keys_m;
  std::map<KeySet, keys::Material> material;
  // Shared, so a session keeps its context after the current set changes.
  std::map<KeySet, std::shared_ptr<asio::ssl::context>> contexts;
  keys::Pkey primary_key, chain_root_key, chain_mid_key;
  KeySet current = KeySet::primary;
  std::atomic<bool> tls_stall{false};

  std::mutex script_m;
  std::deque<HttpRule> http_rules;
  std::deque<GatewayScript> gateway_scripts;

  mutable std::mutex rec_m;
  mutable std::condition_variable rec_cv;
  std::vector<RecordedRequest> requests;
  std::vector<RecordedFrame> frames;
  std::atomic<std::uint64_t> accepts{0};
  std::atomic<std::size_t> open{0};

  mutable std::mutex files_m;
  std::map<std::string, std::string> files;

  mutable std::mutex gw_m;
  // Weak, so that an entry doesn't keep a closed connection alive; users must lock it and check
  // for null.
  std::map<std::string, std::weak_ptr<GwConn>> gateways;

  // Media offers wait for a peer connection's answer: they run here, not on the network threads.
  std::unique_ptr<asio::thread_pool> media_pool = std::make_unique<asio::thread_pool>(2);

  // The model gets the member opts, as o has been moved from by then.
  explicit Impl(Options o) : opts(std::move(o)), model(opts) {}

  // The callers in Service hold keys_m around this call and while they use the result.
  tl::expected<keys::Material*, std::string> ensure(KeySet set);
  tl::expected<void, std::string> listen();
  // The acceptor is taken by reference and must outlive the coroutine.
  awaitable<void> accept_loop(tcp::acceptor& acc);
  awaitable<void> http_session(tcp::socket sock);
  awaitable<Reply> handle_blocking(std::string method, std::string path, std::optional<std::string> bearer,
                                   std::string body);
  std::optional<HttpRule> take_rule(const std::string& method, const std::string& path);
  GatewayScript take_gateway_script();
  Reply file_reply(const std::string& name, const std::string* range);
  void record_frame(const std::string& id, bool text, std::string data);
  std::shared_ptr<GwConn> gateway(const std::string& id) const;
};

}  // namespace wj_test

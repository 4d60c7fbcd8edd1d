/*
 * LyrInner holds one engine's state and Lyr is a thin shared handle to it. new_device0 creates the
 * ciphers, tables and context as locals, hands them to the packet handler, the transport threads
 * and the scheduled tasks, and finally moves its own set into the LyrInner. The host's queries
 * read the same current-device and peer tables that those engine parts were given. Stopping takes
 * the context away from the host's side first and then signals the threads; waiting for them is a
 * separate call.
 */
#pragma once
// The engine as its host sees it. Lyr::new_ builds and starts one engine from a finished Config
// and the host's callback object; the host then only queries it and eventually stops it. The
// host's callback type is a template parameter: nothing crosses the boundary through a vtable.
//
// Construction happens in a fixed order (state, ciphers, stop manager, sockets, NAT tester,
// scheduler, tables, handshake, TUN helper, receive handler, transport threads, first greeting,
// NAT re-test, delayed maintenance). Callbacks may reach the host on engine threads before
// Lyr::new_ returns. A construction that fails after threads were started stops them again
// before the error is returned.

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "channel/context.hpp"
#include "channel/init_context.hpp"
#include "channel/punch.hpp"
#include "channel/tcp_channel.hpp"
#include "channel/traffic_meter.hpp"
#include "channel/udp_channel.hpp"
#include "cipher/cipher.hpp"
#include "cipher/random.hpp"
#include "core/config.hpp"
#include "core/conn.hpp"
#include "core/engine_parts.hpp"
#include "external_route/external_route.hpp"
#include "handle/base_config_info.hpp"
#include "handle/callback.hpp"
#include "handle/current_device.hpp"
#include "handle/handshaker.hpp"
#include "handle/maintain/idle.hpp"
#include "handle/maintain/nat_tasks.hpp"
#include "handle/maintain/punch.hpp"
#include "handle/peer_table.hpp"
#include "handle/punch_network.hpp"
#include "handle/recv_data/recv_data_handler.hpp"
#include "handle/server_key_slot.hpp"
#include "handle/tun_tap/tun_create_helper.hpp"
#include "nat/local_addr.hpp"
#include "nat/nat_test.hpp"
#include "tun_tap_device/device_adapter.hpp"
#include "util/log.hpp"
#include "util/notify.hpp"
#include "util/scheduler.hpp"
#include "util/sockopt.hpp"

namespace lyr::core {

inline constexpr log::Logger kConnLog("lyr::core::conn");

// Instances come only from new_device0, since the constructor is private. The mutex guards
// context_ alone; the other queries go through the shared objects themselves.
template <handle::LyrCallback C>
class LyrInner {
 public:
  using TunHelper = tun_tap_device::TunDeviceHelper<channel::ChannelContext>;
  using Handler = handle::recv_data::RecvDataHandler<C, TunHelper, handle::maintain::PunchSender>;

  // The destructor stops the engine, so a copy going out of scope would stop it under the
  // original.
  LyrInner(const LyrInner&) = delete;
  LyrInner& operator=(const LyrInner&) = delete;
  // The last reference going away stops the engine (without waiting for it).
  ~LyrInner() { stop(); }

  // Builds and starts the engine. `device` is the (empty) TUN device holder the engine fills.
  static Result<std::shared_ptr<LyrInner>> new_device0(Config config, std::shared_ptr<C> callback,
                                                       tun_tap_device::DeviceAdapter device);

  // True once every engine thread has ended.
  bool is_stopped() const { return stop_manager_.worker_count() == 0; }
  // Loads the shared cell afresh on each call, so two calls in a row may see different states.
  handle::ConnectionStatus connection_status() const { return current_device_->load().status; }
  handle::CurrentDeviceInfo current_device() const { return current_device_->load(); }
  std::vector<handle::PeerDeviceInfo> device_list() const { return peers_->devices(); }
  // The best route to a virtual address; none after stop.
  std::optional<channel::Route> route(Ipv4Addr ip) const {
    // Held for the whole lookup, so a concurrent stop() cannot empty the slot while the route
    // table is being read.
    std::lock_guard lock(context_mutex_);
    if (!context_) return std::nullopt;
    return (*context_)->route_table().route_one(ip);
  }
  // Empties the context slot, then stops every engine thread. Does not wait; repeated calls do
  // nothing more.
  void stop() {
    // Declared outside the locked block so that the context is released after the mutex is free,
    // and route() callers do not wait for that release.
    std::optional<channel::ChannelContext> taken;
    {
      std::lock_guard lock(context_mutex_);
      // Leaves the slot empty, so a second call takes nothing and route() returns none from here
      // on.
      taken = std::exchange(context_, std::nullopt);
    }
    taken.reset();
    stop_manager_.stop();
    // Dereferenced without a test, also from the destructor, so Parts must carry a slot even when
    // no punch thread was ever started.
    punch_threads_->close();
  }
  // True when every engine thread has ended within `timeout`.
  bool wait_timeout(std::chrono::milliseconds timeout) const {
    return stop_manager_.wait_timeout(timeout);
  }

  // The reference is valid only while this LyrInner lives.
  const Config& config() const { return config_; }

 private:
  struct Parts;
  LyrInner(Parts parts);

  // Must stay declared before client_secret_hash_ and compressor_: members are initialised in
  // declaration order, and those two are computed from config_.
  Config config_;
  cipher::Cipher peer_cipher_;
  cipher::Cipher server_cipher_;
  nat::NatTest nat_test_;
  ExternalRoute external_route_;
  StopManager stop_manager_;
  handle::SharedCurrentDevice current_device_;
  handle::SharedPeerTable peers_;
  // Mutable because route() is const and still has to lock it.
  mutable std::mutex context_mutex_;
  std::optional<channel::ChannelContext> context_;
  // Both meters are present when enable_traffic is set, and both are empty otherwise.
  std::optional<channel::TrafficMeterMultiAddress> up_meter_;
  std::optional<channel::TrafficMeterMultiAddress> down_meter_;
  std::optional<std::array<std::uint8_t, 16>> client_secret_hash_;
  compression::Compressor compressor_;
  // Joined when the engine goes away; the slot is shared with the delayed start that fills it.
  std::shared_ptr<handle::maintain::PunchThreadsSlot> punch_threads_;
};

// Filled by position in new_device0. The two ciphers share a type, as do the two meters, so
// swapping a pair here would still compile and silently exchange their roles.
template <handle::LyrCallback C>
struct LyrInner<C>::Parts {
  Config config;
  cipher::Cipher peer_cipher;
  cipher::Cipher server_cipher;
  nat::NatTest nat_test;
  ExternalRoute external_route;
  StopManager stop_manager;
  handle::SharedCurrentDevice current_device;
  handle::SharedPeerTable peers;
  channel::ChannelContext context;
  std::optional<channel::TrafficMeterMultiAddress> up_meter;
  std::optional<channel::TrafficMeterMultiAddress> down_meter;
  std::shared_ptr<handle::maintain::PunchThreadsSlot> punch_threads;
};

// The hash and the compressor are read from config_, because p.config has already been moved from
// by then.
template <handle::LyrCallback C>
LyrInner<C>::LyrInner(Parts p)
    : config_(std::move(p.config)),
      peer_cipher_(std::move(p.peer_cipher)),
      server_cipher_(std::move(p.server_cipher)),
      nat_test_(std::move(p.nat_test)),
      external_route_(std::move(p.external_route)),
      stop_manager_(std::move(p.stop_manager)),
      current_device_(std::move(p.current_device)),
      peers_(std::move(p.peers)),
      context_(std::move(p.context)),
      up_meter_(std::move(p.up_meter)),
      down_meter_(std::move(p.down_meter)),
      client_secret_hash_(config_.password_hash()),
      compressor_(config_.compressor),
      punch_threads_(std::move(p.punch_threads)) {}

// Until the guard exists, an error simply returns. After that, each early return also runs the
// guard, which stops the threads and waits for them before the caller sees the error. Objects are
// copied into the parts that need them and moved into Parts only at the very end.
template <handle::LyrCallback C>
Result<std::shared_ptr<LyrInner<C>>> LyrInner<C>::new_device0(
    Config config, std::shared_ptr<C> callback, tun_tap_device::DeviceAdapter device) {
  // debug_text masks the token, device id and password, so the whole configuration can go to the
  // log.
  kConnLog.info("config: {}", config.debug_text());

  std::optional<channel::TrafficMeterMultiAddress> up_meter, down_meter;
  if (config.enable_traffic) {
    up_meter.emplace();
    down_meter.emplace();
  }
  // Shared with the handshake created below; it is separate from the random key drawn for
  // server_cipher.
  auto server_key = std::make_shared<handle::ServerKeySlot>();
  cipher::Cipher server_cipher = cipher::Cipher::none();
  if (config.server_encrypt) {
    // The key is drawn anew for each engine, so it does not carry over from one run to the next.
    // Without server_encrypt the cipher stays none().
    std::array<std::uint8_t, 32> key{};
    cipher::random_bytes(key);
    server_cipher = cipher::Cipher::new_key(key, config.token);
  }
  // With finger set, the token is passed as a view into config.token, so config must not be moved
  // before this call. A failure here comes before any thread is started.
  LYR_TRY_ASSIGN(cipher::Cipher peer_cipher,
                 cipher::Cipher::new_password(
                     config.cipher_model, config.password,
                     config.finger ? std::optional<std::string_view>(config.token) : std::nullopt));
  auto current_device = std::make_shared<handle::CurrentDeviceCell>(
      handle::CurrentDeviceInfo::new0(config.server_address));
  auto peers = std::make_shared<handle::PeerTable>();
  // A configured interface's address wins; otherwise the address is looked up on this machine.
  const std::optional<Ipv4Addr> local_ipv4 =
      config.local_ipv4 ? config.local_ipv4 : nat::local_ipv4();
  const handle::BaseConfigInfo base = base_config_info(config);

  // The lambda holds its own reference to the callback, which keeps the host's object alive as
  // long as the manager keeps the lambda.
  StopManager stop_manager = StopManager::new_([callback] { callback->stop(); });
  // From the first thread on, a failure must not leave the threads behind it running.
  StopOnFailure guard(stop_manager);

  const std::vector<std::uint16_t> ports = main_udp_ports(config);
  // The settings are matched by position, so their order must follow the fields of ContextConfig.
  // The result pairs the context with the TCP listener.
  LYR_TRY_ASSIGN(auto opened, channel::init_context(ports, channel::ContextConfig{
                                                               config.use_channel_type,
                                                               config.first_latency,
                                                               config.protocol,
                                                               config.packet_loss_rate,
                                                               config.packet_delay,
                                                               up_meter,
                                                               down_meter,
                                                               config.local_interface,
                                                           }));
  channel::ChannelContext context = std::move(opened.first);
  UniqueFd tcp_listener = std::move(opened.second);

  const std::optional<nat::Ipv6Octets> local_ipv6 = nat::local_ipv6();
  // The requested ports may be 0, so the numbers really in use are read back from the open
  // sockets. The NAT tester needs these: a request for {0, 0} says nothing about where peers can
  // reach this engine.
  LYR_TRY_ASSIGN(std::vector<std::uint16_t> udp_ports, context->main_local_udp_port());
  LYR_TRY_ASSIGN(SocketAddr tcp_local, local_addr(tcp_listener.get()));
  // The negated flag is true when no local interface address was configured, even if local_ipv4
  // was then found by the lookup above.
  nat::NatTest nat_test =
      nat::NatTest::new_(config.stun_server, local_ipv4, local_ipv6, udp_ports, tcp_local.port(),
                         !config.local_ipv4.has_value(), config.punch_model);

  LYR_TRY_ASSIGN(Scheduler scheduler, Scheduler::new_(stop_manager));

  // The entries come from config.in_ips, already masked and sorted by Config::new_. The networks
  // peers may reach come from out_ips and go to the client packet handler.
  ExternalRoute external_route = ExternalRoute::new_(external_route_entries(config));
  AllowExternalRoute allow_external_route = AllowExternalRoute::new_(allowed_networks(config));
  handle::Handshake handshake = handle::Handshake::new_(server_key);
  TunHelper tun = TunHelper::new_(stop_manager, context, current_device, external_route,
                                  peer_cipher, server_cipher, peers, config.compressor, device);
  // Joins the receiving side to the punch threads: the sender goes into the handler now, while the
  // receiver waits in start_punch until the delayed start runs.
  auto [punch_sender, punch_receiver] = handle::maintain::punch_channel();
  // Client packets and server packets get separate handlers, built from the same NAT tester,
  // device and current-device cell. It must be complete before the listeners below start, since
  // they are given it to handle what arrives.
  Handler handler(handle::recv_data::ClientPacketHandler<handle::maintain::PunchSender>(
                      std::move(punch_sender),
                      handle::recv_data::ClientPacketCore(peer_cipher, nat_test, device,
                                                          std::move(allow_external_route))),
                  handle::recv_data::ServerPacketHandler<C, TunHelper>(
                      handle::recv_data::ServerPacketParts<C, TunHelper>{
                          server_cipher, base, nat_test, external_route, handshake, current_device,
                          device, tun, peers, callback, tun_tap_device::DevicePlatform::system()}),
                  nat_test, current_device);

  LYR_TRY_ASSIGN(std::thread main_udp,
                 channel::start_main_udp_listen(stop_manager, handler, context));
  // Nobody joins this thread. It was started with the stop manager, and is_stopped() and
  // wait_timeout() ask that manager, not a thread handle.
  main_udp.detach();
  LYR_TRY_ASSIGN(auto sub_udp, channel::start_sub_udp_listen(stop_manager, handler, context));
  sub_udp.first.detach();
  channel::AcceptSocketSender socket_sender = std::move(sub_udp.second);
  // The listener's ownership passes to the TCP channel here, which is why its local address was
  // read earlier.
  LYR_TRY_ASSIGN(auto tcp, channel::start_tcp_channel(stop_manager, std::move(tcp_listener),
                                                      tcp_local.port(), handler, context));
  tcp.first.detach();
  channel::ConnectUtil connect_util = std::move(tcp.second);
  // Has to follow the TCP start, which yields the connect_util that the puncher uses.
  channel::Punch puncher = channel::Punch::new_(context, config.punch_model, connect_util, nat_test,
                                                handle::own_network_of(current_device));

  // Runs at once, not with the delayed tasks, so contact with the server does not wait for the 3
  // seconds of kStartDelay.
  handle::maintain::idle_gateway(scheduler, context, current_device, base, connect_util, callback,
                                 0, handshake);
  // Skipped under Relay, the same policy for which conn::start leaves out punching and address
  // checks.
  if (config.use_channel_type != channel::UseChannelType::Relay) {
    handle::maintain::retrieve_nat_type(scheduler, context, nat_test, socket_sender);
  }
  // Created here because two owners need it: the delayed closure fills it, and LyrInner closes it
  // in stop().
  auto punch_threads = std::make_shared<handle::maintain::PunchThreadsSlot>();
  // The closure is mutable and moves the receiver out when it runs, so it can be used only once.
  // It holds its own copies of the shared objects, because the locals are gone when it fires. If
  // scheduling is refused, the result is ignored and the engine runs without these tasks.
  conn::PunchStart start_punch =
      [context, nat_test, peers, current_device, peer_cipher, receiver = std::move(punch_receiver),
       puncher = std::move(puncher), slot = punch_threads](const Scheduler& s) mutable {
        slot->keep(handle::maintain::punch(s, context, nat_test, peers, current_device, peer_cipher,
                                           std::move(receiver), puncher));
      };
  (void)conn::schedule_start(
      scheduler, conn::ConnParts<channel::ChannelContext, C>{
                     context, nat_test, current_device, peers, peer_cipher, server_cipher, base,
                     callback, config.use_channel_type, std::move(start_punch)});

  // Past the last step that can return an error. Without this call the guard would stop the
  // finished engine on return; from here on ~LyrInner does the stopping.
  guard.release();
  // Plain new is needed because make_shared cannot reach the private constructor.
  return std::shared_ptr<LyrInner>(
      new LyrInner(Parts{std::move(config), std::move(peer_cipher), std::move(server_cipher),
                         std::move(nat_test), std::move(external_route), std::move(stop_manager),
                         std::move(current_device), std::move(peers), std::move(context),
                         std::move(up_meter), std::move(down_meter), std::move(punch_threads)}));
}

// The host's handle: one shared reference to the engine.
template <handle::LyrCallback C>
class Lyr {
 public:
  // Supplies the empty device holder and passes an error from the construction on unchanged; no
  // Lyr exists in that case.
  static Result<Lyr> new_(Config config, std::shared_ptr<C> callback) {
    LYR_TRY_ASSIGN(auto inner, LyrInner<C>::new_device0(std::move(config), std::move(callback),
                                                        tun_tap_device::DeviceAdapter()));
    return Lyr(std::move(inner));
  }

  // Copies of a Lyr point to the same engine. A moved-from Lyr holds null and must not be
  // dereferenced.
  LyrInner<C>* operator->() const { return inner_.get(); }
  LyrInner<C>& operator*() const { return *inner_; }
  // Whoever copies this pointer keeps the engine running after the Lyr is gone, since only the
  // last reference stops it.
  const std::shared_ptr<LyrInner<C>>& inner() const { return inner_; }

 private:
  explicit Lyr(std::shared_ptr<LyrInner<C>> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<LyrInner<C>> inner_;
};

}  // namespace lyr::core

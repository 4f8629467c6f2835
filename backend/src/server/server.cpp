/*
 * Builds the server's state, listens on loopback and runs the event loop until a signal or stop()
 * ends it. The constructor opens the database, folders, keys and TLS; listen() binds and arms the
 * first accept and the idle timer, but their handlers wait until run() turns the loop. Each
 * accepted socket becomes an http_session that works with the shared services in m_svc. Accepting
 * and idle watching are chains in which a handler arms the next wait, so a handler that returns
 * early ends its chain. stop() posts the shutdown into the same loop.
 */
#include "server/server.hpp"

#include "auth/routes.hpp"
#include "control/routes.hpp"
#include "db/schema.hpp"
#include "realtime/upgrade.hpp"
#include "rest/routes.hpp"
#include "server/http_session.hpp"
#include "storage/upload.hpp"
#include "web/api.hpp"
#include "web/pages.hpp"

#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

namespace zorvu {

namespace net = boost::asio;

router build_routes() {
    router r;
    web::add_page_routes(r);
    web::add_api_routes(r);
    auth::add_routes(r);
    rest::add_routes(r);
    realtime::add_routes(r);
    storage::add_routes(r);
    control::add_routes(r);
    return r;
}

namespace {

// The pause between accept attempts while accepting fails.
constexpr auto k_accept_retry_delay = std::chrono::milliseconds(100);

// Makes the folder for objects and returns it. In memory mode it also sets temp_root, which is how
// the destructor knows there is a folder to remove; with a data folder temp_root stays empty.
std::filesystem::path prepare_dirs(const config& cfg, std::filesystem::path& temp_root) {
    std::filesystem::path base;
    if (cfg.memory) {
        // mkdtemp writes the name it chose over the six X's, so it needs a writable string, and
        // temp_root is taken from it afterwards.
        std::string tmpl = (std::filesystem::temp_directory_path() / "zorvu-backend-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot create a temporary folder");
        temp_root = tmpl;
        base = temp_root;
    } else {
        base = cfg.data_dir;
        std::filesystem::create_directories(base);
        // replace sets the mode to exactly owner-only, so group and other bits on a folder that
        // already existed are dropped too.
        std::filesystem::permissions(base, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    }
    auto objects = base / "objects";
    std::filesystem::create_directories(objects / "tmp");
    // Uploads cut off by a previous stop leave parts behind.
    for (auto& e : std::filesystem::directory_iterator(objects / "tmp")) std::filesystem::remove(e.path());
    return objects;
}

// Creates the data folder itself because m_db is declared before m_objects_dir, so this runs
// before prepare_dirs.
std::string database_path(const config& cfg) {
    if (cfg.memory) return ":memory:";
    std::filesystem::create_directories(cfg.data_dir);
    return (cfg.data_dir / "state.sqlite3").string();
}

secrets load_secrets(const config& cfg) {
    return cfg.memory ? secrets::generate() : secrets::load_or_create(cfg.data_dir);
}

} // namespace

// Members are initialised in the order the class declares them, not in the order of this list.
// m_ctx and m_svc are built from members declared ahead of them, so moving a declaration can hand
// out something not yet constructed.
server::server(config cfg)
    : m_cfg(std::move(cfg)),
      m_db(std::make_unique<db::database>(database_path(m_cfg))),
      m_mail(m_cfg.console_mailbox()),
      m_keys(load_secrets(m_cfg)),
      m_objects_dir(prepare_dirs(m_cfg, m_temp_root)),
      m_ctx{m_cfg, m_clock, *m_db, m_hub, m_mail, m_faults, m_rec, m_keys, m_objects_dir, m_state_mutex},
      m_routes(build_routes()),
      m_tls(net::ssl::context::tls_server),
      m_svc{m_routes, m_ctx, m_tls, m_disk, m_pieces, m_idle},
      m_acceptor(net::make_strand(m_ioc)),
      m_accept_retry(m_acceptor.get_executor()),
      m_idle_timer(m_ioc) {
    // The schema has to be in place before the sweep, which gets a context on the same database.
    db::ensure_schema(*m_db);
    storage::sweep_objects(m_ctx);
    // With these versions off, TLS 1.2 and newer remain.
    m_tls.set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                      net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 | net::ssl::context::no_tlsv1_1);
    auto crt = m_cfg.tls_dir / "server.crt";
    auto key = m_cfg.tls_dir / "server.key";
    if (!std::filesystem::exists(crt) || !std::filesystem::exists(key))
        throw std::runtime_error("no TLS certificate in " + m_cfg.tls_dir.string() + " (run scripts/local-tls ensure)");
    m_tls.use_certificate_chain_file(crt.string());
    m_tls.use_private_key_file(key.string(), net::ssl::context::pem);
}

server::~server() {
    if (!m_temp_root.empty()) {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(m_temp_root, ec);
    }
}

// reuse_address must be set before bind to have an effect: it lets a restarted server take the
// port while old connections linger in TIME_WAIT. With port 0 the system picks one, so the result
// is read back from the socket. A failing step throws to the caller.
std::uint16_t server::listen() {
    net::ip::tcp::endpoint ep(net::ip::make_address("127.0.0.1"), m_cfg.port);
    m_acceptor.open(ep.protocol());
    m_acceptor.set_option(net::socket_base::reuse_address(true));
    m_acceptor.bind(ep);
    m_acceptor.listen(net::socket_base::max_listen_connections);
    do_accept();
    watch_idle();
    return m_acceptor.local_endpoint().port();
}

void server::watch_idle() {
    m_idle_timer.expires_after(k_idle_trim_period);
    m_idle_timer.async_wait([this](boost::beast::error_code ec) {
        // A cancelled timer arrives here as an error, and returning without arming it again ends
        // the chain.
        if (ec) return;
        if (m_idle.tick()) release_free_heap();
        watch_idle();
    });
}

void server::do_accept() {
    m_acceptor.async_accept(net::make_strand(m_ioc), [this](boost::beast::error_code ec, net::ip::tcp::socket socket) {
        // Closing the acceptor aborts the pending accept; that is a shutdown, not a failure to
        // retry.
        if (ec == net::error::operation_aborted) return;
        if (ec) return on_accept_failed(ec);
        if (m_accept_failing) {
            m_accept_failing = false;
            std::cerr << "[backend] accepting connections again" << std::endl;
        }
        // The temporary pointer is the one reference held here, so the session lives on through
        // what run() starts.
        std::make_shared<http_session>(std::move(socket), m_svc)->run();
        do_accept();
    });
}

void server::on_accept_failed(boost::beast::error_code ec) {
    // Out of descriptors (or memory), accept fails again at once for as long
    // as that lasts, with the connection still waiting in the listen queue:
    // wait a little before the next try, and say so once per episode.
    if (!m_accept_failing)
        std::cerr << "[backend] accept: " << ec.message() << "; new connections wait until it clears" << std::endl;
    // Stays set until an accept works. An outage of three seconds means about 30 tries at 100 ms
    // but two log lines: one here and one in do_accept.
    m_accept_failing = true;
    m_accept_retry.expires_after(k_accept_retry_delay);
    m_accept_retry.async_wait([this](boost::beast::error_code wait_ec) {
        if (!wait_ec) do_accept();
    });
}

void server::run() {
    m_signals.async_wait([this](boost::beast::error_code ec, int) {
        if (!ec) stop();
    });
    // A handler that throws past every guard must not take the server down.
    for (;;) {
        try {
            // Returns normally once the context is stopped. An exception leaves it unstopped, so
            // the loop can call run() again without a restart(), and handlers still queued go on.
            m_ioc.run();
            return;
        } catch (const std::exception& e) {
            std::cerr << "[backend] unexpected failure in a connection: " << e.what() << std::endl;
        }
    }
}

// Posting moves the shutdown onto the thread inside run(), so a caller on another thread does not
// touch the acceptor or timers itself. The loop is stopped last, and run() then returns without
// waiting for open sessions.
void server::stop() {
    net::post(m_ioc, [this] {
        boost::beast::error_code ec;
        m_acceptor.close(ec);
        m_accept_retry.cancel();
        m_idle_timer.cancel();
        {
            std::lock_guard lock(m_state_mutex);
            m_hub.close_all();
        }
        m_ioc.stop();
    });
}

} // namespace zorvu

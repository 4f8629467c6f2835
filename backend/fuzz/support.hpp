#pragma once

// What the backend's harnesses share: the server's state in memory with two
// seeded accounts, put back as seeded before every input (so that what an
// input does never depends on the inputs before it), the placeholders that
// let a seed name that state, and requests answered the way the HTTP session
// answers them.
#include "core/context.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "test_context.hpp"

#include <boost/beast/http/message_generator.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zorvu::fuzz {

struct account {
    std::string email;
    std::string user_id;
    std::string session_id;
    std::string desktop_id;
    std::string phone_id;
    std::string token; // a fresh access token, minted by restore()
};

class server_state {
public:
    server_state();
    ~server_state();
    server_state(const server_state&) = delete;
    server_state& operator=(const server_state&) = delete;

    // The database, mailbox, faults, records, realtime hub and clock as
    // seeded; access tokens for both accounts that are valid for a while.
    void restore();
    // Whether the database was written since the last restore().
    bool wrote_since_restore() const;

    // Replaces the placeholders a seed may use:
    //   @ANON@ the publishable key    @KEYID@ the object store's access key id
    //   @TOKEN@ @USER@ @EMAIL@ @SESSION@ @DESKTOP@ @PHONE@   alice's
    //   @TOKEN2@ @USER2@ @EMAIL2@ @DESKTOP2@ @PHONE2@        bob's
    //   @AMZDATE@ now as X-Amz-Date   @DATE@ its day, for a credential scope
    std::string substitute(std::string_view text) const;

    // Answers a complete request as the session does: the handlers under the
    // state lock.
    api_response dispatch(const api_request& request);
    // Puts a valid signature where an Authorization header of the object
    // store says "Signature=@SIGNATURE@", computed over the request as sent.
    void sign(api_request& request) const;

    // The account's rows as text, to compare.
    std::string rows_of(const account& who);
    const std::string& seeded_rows_of_bob() const { return m_bob_rows; }

    context& ctx() { return m_state.ctx; }
    const router& routes() const { return m_routes; }
    const std::filesystem::path& objects_dir() const { return m_state.dir; }
    const account& alice() const { return m_alice; }
    const account& bob() const { return m_bob; }

private:
    account seed(const std::string& email);

    unit::test_context m_state;
    router m_routes;
    account m_alice, m_bob;
    std::vector<unsigned char> m_snapshot; // the seeded database
    std::string m_bob_rows;
    std::int64_t m_changes_at_restore = 0;
    std::int64_t m_tokens_minted_at = 0;
};

// What every answer must hold, whatever the input: no 500 (a bad request is
// the client's fault and gets a 4xx; the handlers' failures are faults), a
// body that parses when it says it is JSON, and, for a request that names
// nothing of bob's and is no control call, not one of bob's identifiers.
// `input` is the whole input, placeholders replaced.
void check_answer(const server_state& state, std::string_view input, const api_request& request,
                  const api_response& response);

// The message an answer goes out as is one HTTP response, of the answer's
// status, that a client reads to its end and no further.
void check_message(boost::beast::http::message_generator message, const api_request& request, bhttp::status status);

// After an input that names nothing of bob's and makes no control call,
// bob's rows (account, sessions, devices, transfers) are as seeded.
void check_untouched(server_state& state, std::string_view input);

// A request with the headers an authenticated page sends: the publishable
// key, alice's access token, a JSON body; the peer is loopback.
api_request json_request(const server_state& state, bhttp::verb method, std::string_view target, std::string body);

// Splits `text` at every `separator`; the pieces in order.
std::vector<std::string_view> split(std::string_view text, std::string_view separator);

// Stops the process (a finding for the fuzzer) with a message.
[[noreturn]] void fail(std::string_view what, std::string_view detail = {});

} // namespace zorvu::fuzz

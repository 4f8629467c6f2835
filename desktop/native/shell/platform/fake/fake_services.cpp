// The fake desktop's services but the keyring: dialogs answered as the test
// said beforehand, a clipboard in memory, and a notifier and an opener that
// record what they were asked; each can be made to fail.
#include "shell/platform/fake/fake_backend.hpp"

namespace shell::fake {

// Four services work on state kept in the platform, which the test fills beforehand and reads
// afterwards. Each request first asks for an injected failure, and one that fails this way leaves
// the queued answers, the clipboard and the records of messages, notifications and opened items as
// they were. Replies are called inside the request itself, unless the test holds message boxes or
// notifications; then the reply waits in a queue until close_message_dialog or answer_notification
// takes out the oldest.
class fake_dialogs final : public shell::dialogs {
public:
    explicit fake_dialogs(platform& owner) : m_owner(&owner) {}

protected:
    void open_impl(open_dialog_options, open_dialog_reply reply) override {
        m_owner->note("dialog open");
        if (auto e = m_owner->injected("dialog.open")) return reply(*e);
        // With no answer queued the reply is an empty optional, just as if the test had queued
        // nullopt.
        if (m_owner->m_open_answers.empty()) return reply(std::optional<std::vector<std::string>>{});
        auto answer = std::move(m_owner->m_open_answers.front());
        // Taken off the queue before the reply runs, so a reply that opens another dialog gets the
        // next answer: with A and B queued, the outer dialog gets A and the inner one B.
        m_owner->m_open_answers.pop_front();
        reply(std::move(answer));
    }
    void save_impl(save_dialog_options, save_dialog_reply reply) override {
        m_owner->note("dialog save");
        if (auto e = m_owner->injected("dialog.save")) return reply(*e);
        if (m_owner->m_save_answers.empty()) return reply(std::optional<std::string>{});
        auto answer = std::move(m_owner->m_save_answers.front());
        m_owner->m_save_answers.pop_front();
        reply(std::move(answer));
    }
    void message_impl(message_dialog_options options, message_dialog_reply reply) override {
        m_owner->note("dialog message " + options.message);
        if (auto e = m_owner->injected("dialog.message")) return reply(*e);
        // Recorded before the hold is looked at, so message_dialogs() lists a box that is still
        // open.
        m_owner->m_messages.push_back(std::move(options));
        // Ending the hold later does not answer the replies already queued here; each still needs
        // its close_message_dialog.
        if (m_owner->m_hold_messages) return m_owner->m_open_messages.push_back(std::move(reply));
        reply(noresult{});
    }

private:
    platform* m_owner;
};

class fake_clipboard final : public shell::clipboard {
public:
    explicit fake_clipboard(platform& owner) : m_owner(&owner) {}

protected:
    void read_text_impl(text_reply reply) override {
        if (auto e = m_owner->injected("clipboard.read")) return reply(*e);
        // Only a clipboard that was not set fails here; an empty string counts as text and is
        // given back as such.
        if (!m_owner->m_clipboard_text) return reply(make_error("clipboard", std::string(k_clipboard_no_text)));
        const std::string& text = *m_owner->m_clipboard_text;
        // The text ends at its first NUL: "ab", NUL, "cd" is read as "ab". Without a NUL, find
        // gives npos and substr takes the whole text. clipboard_text() still shows the test all of
        // it.
        reply(text.substr(0, text.find('\0')));
    }
    noresult write_text_impl(std::string_view text) override {
        if (auto e = m_owner->injected("clipboard.write")) return *e;
        m_owner->m_clipboard_text = std::string(text);
        return {};
    }

private:
    platform* m_owner;
};

class fake_notifier final : public shell::notifier {
public:
    explicit fake_notifier(platform& owner) : m_owner(&owner) {}

protected:
    void notify_impl(std::string title, std::string body, notify_reply reply) override {
        if (auto e = m_owner->injected("notify")) return reply(*e);
        {
            // The lock ends with this block, before the reply is called: a reply that posts a task
            // or reads notifications() takes m_mutex again and would deadlock otherwise.
            std::lock_guard lock(m_owner->m_mutex);
            // Recorded before any answer, so a notification refused later through
            // answer_notification stays in the list, while one stopped by an injected failure is
            // not in it.
            m_owner->m_notifications.push_back({std::move(title), std::move(body)});
        }
        if (m_owner->m_hold_notifications) return m_owner->m_held_notifications.push_back(std::move(reply));
        reply(noresult{});
    }

private:
    platform* m_owner;
};

class fake_opener final : public shell::opener {
public:
    explicit fake_opener(platform& owner) : m_owner(&owner) {}

protected:
    noresult open_url_impl(std::string_view url) override { return record("open_url", url); }
    noresult open_path_impl(std::string_view path) override { return record("open_path", path); }
    noresult reveal_impl(std::string_view path) override { return record("reveal", path); }

private:
    // The operation's name serves both as the key for injected failures and as the prefix of the
    // record: open_path on "/tmp/a" is stored as "open_path /tmp/a".
    noresult record(std::string_view op, std::string_view what) {
        if (auto e = m_owner->injected(op)) return *e;
        m_owner->m_opened.push_back(std::string(op) + " " + std::string(what));
        return {};
    }
    platform* m_owner;
};

std::unique_ptr<shell::dialogs> make_dialogs(platform& owner) { return std::make_unique<fake_dialogs>(owner); }
std::unique_ptr<shell::clipboard> make_clipboard(platform& owner) { return std::make_unique<fake_clipboard>(owner); }
std::unique_ptr<shell::notifier> make_notifier(platform& owner) { return std::make_unique<fake_notifier>(owner); }
std::unique_ptr<shell::opener> make_opener(platform& owner) { return std::make_unique<fake_opener>(owner); }

void platform::answer_open_dialog(std::optional<std::vector<std::string>> picks) {
    m_open_answers.push_back(std::move(picks));
}
void platform::answer_save_dialog(std::optional<std::string> pick) { m_save_answers.push_back(std::move(pick)); }
void platform::close_message_dialog() {
    if (m_open_messages.empty()) return;
    auto reply = std::move(m_open_messages.front());
    // Removed before the reply runs, so a reply that shows another held box puts it at the back of
    // the queue and does not disturb this one.
    m_open_messages.pop_front();
    reply(noresult{});
}
// Without a refusal the oldest held notification succeeds; with one, its text becomes the message
// of the error. Does nothing when none is held.
void platform::answer_notification(std::optional<std::string> refusal) {
    if (m_held_notifications.empty()) return;
    auto reply = std::move(m_held_notifications.front());
    m_held_notifications.pop_front();
    if (refusal) return reply(make_error("notification", *refusal));
    reply(noresult{});
}
std::optional<std::string> platform::clipboard_text() const { return m_clipboard_text; }
void platform::set_clipboard_text(std::string text) { m_clipboard_text = std::move(text); }

std::vector<notification> platform::notifications() const {
    // The copy is made under the lock, so the caller can walk it without holding m_mutex.
    std::lock_guard lock(m_mutex);
    return m_notifications;
}

} // namespace shell::fake

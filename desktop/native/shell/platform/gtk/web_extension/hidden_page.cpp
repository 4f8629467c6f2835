#include "shell/platform/gtk/web_extension/hidden_page.hpp"

#include "shell/platform/gtk/web_extension/extension.hpp"

#include <JavaScriptCore/JSBase.h>
#include <dlfcn.h>

#include <memory>
#include <unordered_map>

namespace shell::gtk::web_extension {

namespace {

// What the extension keeps of a page: its large buffers, whether it is
// hidden, and its collections under way.
struct page_state {
    buffer_count large = std::make_shared<std::atomic<int>>(0);
    bool hidden = false;
    unsigned run = 0; // the collections under way (0: none)
};

// By page id.
std::unordered_map<guint64, page_state> g_pages;

unsigned g_last_run = 0;

constexpr guint k_first_collection_ms = 1000;
// 1, 3, 7, 15 and 31 s after a run starts.
constexpr int k_collections_in_a_run = 5;

// A full collection now, where the engine has one for its embedders (it is
// not in its public headers: looked up, not linked); else the hint alone
// that garbage was left, which only brings the next collection nearer.
void collect(JSGlobalContextRef context) {
    using collect_now = void (*)(JSContextRef);
    static const auto now =
        reinterpret_cast<collect_now>(::dlsym(RTLD_DEFAULT, "JSSynchronousGarbageCollectForDebugging"));
    if (now) now(context);
    else JSGarbageCollect(context);
}

struct collection_run {
    guint64 page_id;
    unsigned id;
    guint delay_ms;
    int left;
};

gboolean collect_while_hidden(gpointer p) {
    std::unique_ptr<collection_run> run(static_cast<collection_run*>(p));
    auto seen = g_pages.find(run->page_id);
    if (seen == g_pages.end() || seen->second.run != run->id) return G_SOURCE_REMOVE;
    WebKitWebPage* page = find_page(run->page_id);
    if (!page || !seen->second.hidden || seen->second.large->load() == 0 || --run->left < 0) {
        seen->second.run = 0;
        return G_SOURCE_REMOVE;
    }
    // The engine's C API is the only way to a collection; its context comes
    // from calls the GLib API has since marked deprecated.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    JSGlobalContextRef context = webkit_frame_get_javascript_global_context(webkit_web_page_get_main_frame(page));
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (context) collect(context);
    run->delay_ms *= 2;
    const guint delay = run->delay_ms;
    g_timeout_add(delay, collect_while_hidden, run.release());
    return G_SOURCE_REMOVE;
}

// Whether the document of the current context is hidden.
bool document_hidden(JSCContext* context) {
    auto global = gobject_ptr<JSCValue>::adopt(jsc_context_get_global_object(context));
    auto document = gobject_ptr<JSCValue>::adopt(jsc_value_object_get_property(global.get(), "document"));
    auto hidden = jsc_value_is_object(document.get())
                      ? gobject_ptr<JSCValue>::adopt(jsc_value_object_get_property(document.get(), "hidden"))
                      : gobject_ptr<JSCValue>();
    return hidden && jsc_value_to_boolean(hidden.get());
}

} // namespace

buffer_count large_buffers(guint64 page_id) { return g_pages[page_id].large; }

void start_collections(guint64 page_id) {
    auto seen = g_pages.find(page_id);
    if (seen == g_pages.end() || !seen->second.hidden || seen->second.run != 0) return;
    if (seen->second.large->load() == 0) return;
    if (++g_last_run == 0) ++g_last_run; // 0 stands for none
    seen->second.run = g_last_run;
    g_timeout_add(k_first_collection_ms, collect_while_hidden,
                  new collection_run{page_id, g_last_run, k_first_collection_ms, k_collections_in_a_run});
}

void on_visibility_change(GPtrArray*, gpointer page_id) {
    JSCContext* context = jsc_context_get_current();
    if (!context) return;
    const bool is_hidden = document_hidden(context);
    jsc_context_clear_exception(context);
    page_state& seen = g_pages[GPOINTER_TO_SIZE(page_id)];
    seen.hidden = is_hidden;
    seen.run = 0; // a run of an earlier spell stops
    if (is_hidden) start_collections(GPOINTER_TO_SIZE(page_id));
}

} // namespace shell::gtk::web_extension

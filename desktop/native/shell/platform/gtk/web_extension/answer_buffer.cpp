/*
 * Manages the memory behind the ArrayBuffers that carry answers to the page, using
 * JavaScriptCore's C API and madvise. new_buffer has the engine make a buffer and reaches its
 * memory, and page_buffer wraps that memory in a second buffer. When the engine lets go of the
 * second, on_let_go discards the pages, lowers the count and leaves the first buffer to the main
 * loop.
 */
#include "shell/platform/gtk/web_extension/answer_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace shell::gtk::web_extension {

namespace {

// The whole pages of [data, data + size).
void give_back_pages(void* data, std::size_t size) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    // Rounds the start up and the end down, so data sharing an edge page is untouched. With
    // 4096-byte pages, 10000 bytes at 5000 give 8192 to 12288, one page.
    const auto begin = (start + page - 1) & ~(page - 1);
    const auto end = (start + size) & ~(page - 1);
    // A range without a whole page would make the unsigned difference wrap. The contents are lost
    // at once.
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

// The memory of a buffer given to the page, and the buffer it was made
// from, held until the engine lets go of the one it gave.
struct lent {
    gobject_ptr<JSCValue> made;
    void* data;
    std::size_t size;
    buffer_count large; // null for a buffer that is not large
};

void on_let_go(gpointer p) {
    auto* memory = static_cast<lent*>(p);
    // Must come while the first buffer is still held; afterwards the allocator could have reused
    // this memory.
    give_back_pages(memory->data, memory->size);
    if (memory->large) --*memory->large;
    // The buffer it was made from goes on the page's thread.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer held) {
            delete static_cast<gobject_ptr<JSCValue>*>(held);
            return G_SOURCE_REMOVE;
        },
        new gobject_ptr<JSCValue>(std::move(memory->made)), nullptr);
    // The reference was moved out above, so this releases no engine object on the current thread.
    delete memory;
}

} // namespace

gobject_ptr<JSCValue> new_buffer(JSCContext* context, JSCValue* type, std::size_t size, void*& data,
                                 std::string& failure) {
    auto buffer = gobject_ptr<JSCValue>::adopt(
        jsc_value_constructor_call(type, G_TYPE_DOUBLE, static_cast<double>(size), G_TYPE_NONE));
    if (JSCException* e = jsc_context_get_exception(context)) {
        failure = std::string("ipc failed: ") + jsc_exception_get_message(e);
        jsc_context_clear_exception(context);
        return {};
    }
    gsize length = 0;
    data = buffer && jsc_value_is_array_buffer(buffer.get()) ? jsc_value_array_buffer_get_data(buffer.get(), &length)
                                                             : nullptr;
    // Also catches a constructor that returned something other than an ArrayBuffer. Null memory is
    // fine for size 0.
    if (!buffer || length != size || (size > 0 && !data)) {
        failure = "ipc failed: no buffer for the answer";
        return {};
    }
    return buffer;
}

gobject_ptr<JSCValue> page_buffer(JSCContext* context, JSCValue* made, void* data, std::size_t size,
                                  buffer_count large) {
    if (size == 0) return gobject_ptr<JSCValue>::share(made);
    // Counted before the move below empties the pointer, and matched by the decrement in
    // on_let_go.
    if (large) ++*large;
    return gobject_ptr<JSCValue>::adopt(jsc_value_new_array_buffer(
        context, data, size, on_let_go, new lent{gobject_ptr<JSCValue>::share(made), data, size, std::move(large)}));
}

void ask_for_huge_pages(void* data, std::size_t size) {
    constexpr std::uintptr_t k_huge_page = 2 * 1024 * 1024;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const auto begin = (start + k_huge_page - 1) & ~(k_huge_page - 1);
    const auto end = (start + size) & ~(k_huge_page - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

} // namespace shell::gtk::web_extension

/*
 * Serves the help and contact pages and their stylesheet from text built into the program. A
 * handler passes its content to page for the common frame, then to html for the headers; the
 * stylesheet skips both.
 */
#include "web/pages.hpp"

namespace zorvu::web {
namespace {

// Served at its own path rather than inside the pages, because their policy in html allows styles
// from the same origin but not inline ones.
constexpr std::string_view k_stylesheet =
    R"css(body{margin:0;font:16px/1.5 system-ui,sans-serif;background:#07090f;color:#f0f4fc}
main{max-width:720px;margin:0 auto;padding:48px 24px}h1{font-size:28px;margin:0 0 8px}h2{font-size:18px;margin:32px 0 8px}
p,li{color:#c5cee0}a{color:#00d4ff}footer{margin-top:48px;font-size:13px;color:#8892a4})css";

// Title and body are inserted without escaping, so callers must pass finished HTML, as the fixed
// texts below are.
std::string page(std::string_view title, std::string_view body) {
    return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
           "content=\"width=device-width\">"
           "<title>" +
           std::string(title) + " - Zorvu</title><link rel=\"stylesheet\" href=\"/site.css\"></head><body><main>" +
           std::string(body) + "<footer>Zorvu local service</footer></main></body></html>\n";
}

api_response html(std::string body) {
    auto r = text_response(bhttp::status::ok, "text/html; charset=utf-8", std::move(body));
    // Everything is denied except styles and images from this origin. A script, an inline style or
    // a form added to a page won't work until this policy changes.
    r.set("Content-Security-Policy",
          "default-src 'none'; style-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'");
    r.set("X-Content-Type-Options", "nosniff");
    return r;
}

api_response handle_help(const api_request&, context&) {
    return html(page("Help", R"(<h1>Zorvu help</h1>
<p>Zorvu moves text, links, images and files between the devices of your account, end-to-end encrypted.</p>
<h2>Connect a device</h2>
<ol><li>Open Zorvu on your phone.</li><li>Open the QR pairing window on this computer.</li><li>Scan the code with your phone.</li></ol>
<h2>Send something</h2>
<p>Click the tray icon, choose what to send, pick the target devices and press Send.</p>
<h2>Receive</h2>
<p>What arrives opens on its own; copy it, save it, or open it with its default application.</p>
<p>Still stuck? <a href="/contact">Contact us</a>.</p>)"));
}

api_response handle_contact(const api_request&, context&) {
    return html(page("Contact", R"(<h1>Contact</h1>
<p>Tell us what happened and which devices were involved. Never include one-time codes or sign-in links in a message.</p>
<p>Write to <a href="mailto:support@zorvu.invalid">support@zorvu.invalid</a>.</p>
<p><a href="/help">Back to help</a></p>)"));
}

api_response handle_css(const api_request&, context&) {
    return text_response(bhttp::status::ok, "text/css; charset=utf-8", std::string(k_stylesheet));
}

} // namespace

// The /site.css route must match the link written by page, or the pages lose their styling.
void add_page_routes(router& r) {
    r.add(bhttp::verb::get, "/help", handle_help);
    r.add(bhttp::verb::get, "/contact", handle_contact);
    r.add(bhttp::verb::get, "/site.css", handle_css);
}

} // namespace zorvu::web

/*
 * Delivers one message through one channel in a single blocking transfer. send_notification reads
 * the channel's JSON settings and picks the route by channel type. The webhook, Slack and Teams
 * routes each build their own JSON and share post_json, which goes through the HTTP client; e-mail
 * drives libcurl directly, after its settings, mailboxes, message text and URL have been checked.
 * The one state that outlives a call is the result of libcurl's global set-up. Failures come back
 * as Workflow errors, and text from the HTTP client first has the configured URL cut down.
 */
#include "workflow/notification.hpp"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/deadlines.hpp"
#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/util.hpp"
#include "http/client.hpp"
#include "workflow/mail.hpp"

namespace holvex::workflow {

namespace {

using Clock = std::chrono::system_clock;

// Applies to the JSON posts alone and runs inside their total deadline; an e-mail limits its
// connect phase by the step deadline instead.
constexpr long kHttpConnectMs = 10'000;
// The name the client gives in EHLO, as the URL's path (libcurl decodes it).
constexpr const char* kSmtpEhloPath = "/%5B127.0.0.1%5D";
constexpr const char* kTeamsCardSchema = "http://adaptivecards.io/schemas/adaptive-card.json";

std::shared_ptr<spdlog::logger> log() { return base::log::logger("holvex_lib::workflow::notification"); }

// ---- libcurl handles ----

struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;

// Owns a libcurl string list. Copying is off because two owners would free the same nodes twice. A
// transfer keeps only a pointer to the list, so this object has to live until the transfer has
// run.
class HeaderList {
public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(head_); }
  bool add(const std::string& line) {
    // Appending copies the string, so a temporary may be passed. On failure it returns null and
    // leaves the old list as it was; head_ is overwritten only on success, or the nodes already
    // held would be lost.
    curl_slist* next = curl_slist_append(head_, line.c_str());
    if (!next) return false;
    head_ = next;
    return true;
  }
  curl_slist* get() const { return head_; }

private:
  curl_slist* head_ = nullptr;
};

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// One handle for one send. TLS peers are checked against the system roots, or the file that
// OpenSSL's SSL_CERT_FILE names (libcurl itself does not read that variable).
Result<Easy> new_transfer() {
  // The global set-up runs once per process, whichever thread sends first. Its result is kept, so
  // later calls report the same failure instead of trying again.
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  // With a failed global set-up no handle is asked for, because curl_easy_init would start a
  // set-up of its own. The null handle then leads to the error below, which names the set-up's
  // code if there is one and lack of memory otherwise.
  Easy h(global == CURLE_OK ? curl_easy_init() : nullptr);
  if (!h)
    return fail(AppError::Workflow("Failed to create the network transfer: {}",
                                   curl_easy_strerror(global != CURLE_OK ? global : CURLE_OUT_OF_MEMORY)));
  // Sends may run on several threads; libcurl must not use signals for its time-outs there, as
  // they act on the whole process.
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(h.get(), CURLOPT_CAINFO, ca);
  return h;
}

// Prefers the detailed text libcurl wrote for this transfer. The buffer has to be zeroed before
// the transfer, since an empty first byte is what selects the generic text for the code.
std::string describe_failure(CURLcode rc, const char* errbuf) {
  return errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
}

// ---- URLs in texts ----

std::optional<std::string> scheme_and_host(const std::string& url) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  char* scheme = nullptr;
  char* host = nullptr;
  std::optional<std::string> out;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK)
    out = std::string(scheme) + "://" + host;
  // Both strings are libcurl's to free, after their text has been copied into the result. Freeing
  // null is allowed, which covers a failure of either read.
  curl_free(scheme);
  curl_free(host);
  return out;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  // An empty search text would match at every position and the loop would not end. The search
  // resumes behind the inserted text, so a replacement containing the searched text is not
  // replaced again.
  if (what.empty()) return;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size()))
    text.replace(pos, what.size(), with);
}

// A URL inside a client's text shrinks to its scheme and host: paths and queries carry tokens.
std::string without_url_secrets(std::string text, const std::string& url) {
  if (url.empty()) return text;
  replace_all(text, url, scheme_and_host(url).value_or("<URL>"));
  const auto sep = url.find("://");
  const std::size_t authority = sep == std::string::npos ? 0 : sep + 3;
  const auto tail = url.find_first_of("/?#", authority);
  const auto at = url.rfind('@', tail == std::string::npos ? url.size() : tail);
  if (at != std::string::npos && at >= authority) replace_all(text, url.substr(authority, at + 1 - authority), "");
  // A tail of a single character, such as a lone "/", is left alone: removing it would strip every
  // slash from the text. The tail goes before the query, because with the query already gone the
  // longer tail would no longer match and the path would stay.
  if (tail != std::string::npos && url.size() - tail > 1) replace_all(text, url.substr(tail), "");
  if (const auto q = url.find('?'); q != std::string::npos && url.size() - q > 1) replace_all(text, url.substr(q), "");
  return text;
}

// ---- settings ----

// Text that is not JSON counts as an empty object; a document that is not an object has no keys.
json parse_config(std::string_view text) {
  auto parsed = base::parse_json_text(text, AppError::Kind::Workflow);
  // Broken settings therefore surface later as a missing key, for instance "Webhook config missing
  // 'url'", and not as a JSON error.
  if (!parsed || !parsed->value.is_object()) return json::object();
  return std::move(parsed->value);
}

// A key counts only when its value is a JSON string.
std::optional<std::string> text_setting(const json& config, const char* key) {
  const auto it = config.find(key);
  if (it == config.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A whole unsigned JSON number from 1 to 65535; anything else is the default port.
std::uint16_t smtp_port_of(const json& config) {
  const auto it = config.find("smtp_port");
  // A port written as a string, a negative number or a fraction falls back to 587, as do 0 and
  // 70000; 2525 is used as given.
  if (it == config.end() || !it->is_number_unsigned()) return kDefaultSmtpPort;
  const auto n = it->get<std::uint64_t>();
  if (n == 0 || n > 65535) return kDefaultSmtpPort;
  return static_cast<std::uint16_t>(n);
}

// ---- HTTP posts ----

struct PostKind {
  const char* label;  // "Webhook", "Slack", "Teams"
};

// Of a failed answer's body only its start is wanted for the error.
constexpr std::size_t kReplyBodyCap = std::size_t{64} << 10;

// Shared by the three posting kinds, which differ only in the label and the JSON they hand in. A
// missing reply and a reply outside the success range give separate error texts, so the reader can
// tell a network fault from a refusal by the peer.
Result<void> post_json(const PostKind& kind, const json& config, const json& message,
                       std::chrono::milliseconds deadline) {
  const auto url = text_setting(config, "url");
  if (!url) return fail(AppError::Workflow("{} config missing 'url'", kind.label));
  http::Request request;
  request.method = "POST";
  request.url = *url;
  // Content-Type is the only header of ours.
  request.headers = {{"Content-Type", "application/json"}};
  request.body = to_json_text(message);
  request.connect_timeout = std::chrono::milliseconds(kHttpConnectMs);
  request.total_timeout = deadline;
  request.deadline_name = "the webhook deadline";
  request.max_body_bytes = kReplyBodyCap;
  request.answer_broken_body = true;
  request.keep_body_start = true;
  // A 2xx answer ends the transfer once its head is in; only a failure's body is read.
  request.skip_success_body = true;
  const auto head = http::send(request);
  if (!head)
    return fail(AppError::Workflow("{} POST failed: {}", kind.label, without_url_secrets(head.error(), *url)));
  if (head->ok()) {
    log()->info("{} notification sent to {}", kind.label, scheme_and_host(*url).value_or("<URL>"));
    return {};
  }
  return fail(AppError::Workflow("{} returned {}: {}", kind.label, http::status_text(head->status),
                                 http::error_body_text(head->body)));
}

// The Slack text has no place for a subject, so send_notification passes the body alone.
json slack_message(std::string_view body) { return json{{"text", body}}; }

json webhook_message(std::string_view subject, std::string_view body) {
  return json{{"body", body}, {"subject", subject}};
}

// Wraps an adaptive card in a message attachment. The body block asks for wrapping because a
// TextBlock otherwise stays on one line and is cut off.
json teams_message(std::string_view subject, std::string_view body) {
  json title = {{"text", subject}, {"type", "TextBlock"}, {"weight", "bolder"}};
  json text = {{"text", body}, {"type", "TextBlock"}, {"wrap", true}};
  json card = {{"$schema", kTeamsCardSchema},
               {"body", json::array({title, text})},
               {"type", "AdaptiveCard"},
               {"version", "1.4"}};
  json attachment = {{"content", card}, {"contentType", "application/vnd.microsoft.card.adaptive"}};
  return json{{"attachments", json::array({attachment})}, {"type", "message"}};
}

// ---- e-mail ----

// The host as the URL names it; anything that could change what the URL does is refused.
std::expected<std::string, std::string> smtp_url(std::string_view host, std::uint16_t port) {
  if (host.empty()) return std::unexpected("smtp_host is empty");
  std::string_view name = host;
  const bool v6 = name.find(':') != std::string_view::npos;
  if (v6 && name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  for (char ch : name) {
    // The character functions are undefined for negative values, hence the unsigned copy. Bytes
    // from 0x80 up pass, which admits international host names in UTF-8.
    const auto u = static_cast<unsigned char>(ch);
    const bool ok = v6 ? (std::isxdigit(u) || ch == ':' || ch == '.')
                       : (std::isalnum(u) || ch == '-' || ch == '.' || ch == '_' || u >= 0x80);
    if (!ok) return std::unexpected(fmt::format("smtp_host '{}' is not a host name or address", host));
  }
  return fmt::format("smtp://{}{}{}:{}{}", v6 ? "[" : "", name, v6 ? "]" : "", port, kSmtpEhloPath);
}

struct Upload {
  std::string_view data;
  std::size_t pos = 0;
};

// Called by libcurl until the message is used up. With 10 bytes left and room for 4 it hands out
// 4, 4 and 2; a return of 0 means the end of the upload.
std::size_t read_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* up = static_cast<Upload*>(user);
  const std::size_t n = std::min(size * count, up->data.size() - up->pos);
  std::memcpy(buffer, up->data.data() + up->pos, n);
  up->pos += n;
  return n;
}

Result<void> send_email(const json& config, std::string_view subject, std::string_view body,
                        std::chrono::milliseconds deadline, std::chrono::seconds step) {
  // Checks only that the key holds a string. An empty smtp_host passes here and is refused by
  // smtp_url.
  auto required = [&](const char* key) -> Result<std::string> {
    auto v = text_setting(config, key);
    if (!v) return fail(AppError::Workflow("Email config missing '{}'", key));
    return std::move(*v);
  };
  HOLVEX_TRY(const auto host, required("smtp_host"));
  const auto port = smtp_port_of(config);
  HOLVEX_TRY(const auto username, required("smtp_username"));
  HOLVEX_TRY(const auto password, required("smtp_password"));
  HOLVEX_TRY(const auto from_text, required("from_address"));
  HOLVEX_TRY(const auto to_text, required("to_address"));

  auto from = parse_mailbox(from_text);
  if (!from) return fail(AppError::Workflow("Invalid from_address: {}", from.error().detail()));
  auto to = parse_mailbox(to_text);
  if (!to) return fail(AppError::Workflow("Invalid to_address: {}", to.error().detail()));
  auto message = build_message(MailMessage{*from, *to, std::string(subject), std::string(body)}, Clock::now(),
                               base::uuid_v4());
  if (!message) return fail(AppError::Workflow("Failed to build email: {}", message.error().detail()));

  auto url = smtp_url(host, port);
  if (!url) return fail(AppError::Workflow("Failed to create SMTP transport: {}", url.error()));
  HOLVEX_TRY(auto h, new_transfer());
  // The recipient list, the upload and the error buffer are handed to libcurl as pointers, so they
  // must stay alive and in place through curl_easy_perform. The envelope takes bare addresses in
  // angle brackets; display names belong to the message headers.
  HeaderList recipients;
  if (!recipients.add("<" + to->address + ">"))
    return fail(AppError::Workflow("Failed to create SMTP transport: out of memory"));
  const std::string mail_from = "<" + from->address + ">";
  Upload upload{*message};
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, url->c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp");
  // STARTTLS on the plain port, required before anything else is sent; never implicit TLS.
  curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(c, CURLOPT_USERNAME, username.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, password.c_str());
  // Of the two, libcurl takes PLAIN when the server offers both.
  curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN;AUTH=LOGIN");
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, mail_from.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, recipients.get());
  // Upload mode makes libcurl send the message; with recipients but no upload it would issue a
  // command such as VRFY instead.
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, read_upload);
  curl_easy_setopt(c, CURLOPT_READDATA, &upload);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message->size()));
  // Each network step of an e-mail; the whole exchange has a deadline of its own.
  const long step_secs = static_cast<long>(step.count());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, step_secs);
  curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, step_secs);
  // Fewer than one byte per second over a whole step counts as a stall and ends with the same
  // time-out code as the other limits.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, step_secs);
  // A server answering each step just in time cannot hold the exchange beyond its deadline.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(deadline.count()));
  // libcurl reports one code for all its time-outs, so the elapsed time decides which deadline the
  // error names. The clock is read before the transfer starts, and a steady one is used so that a
  // change of the system time cannot mislead the comparison.
  const auto started = std::chrono::steady_clock::now();
  const CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OPERATION_TIMEDOUT && base::deadlines::reached(std::chrono::steady_clock::now() - started, deadline))
    return fail(AppError::Workflow("Failed to send email: {}",
                                   base::deadlines::expired("the SMTP exchange deadline", deadline)));
  // Any other time-out is a step's: the server stopped answering within it.
  if (rc == CURLE_OPERATION_TIMEDOUT)
    return fail(AppError::Workflow("Failed to send email: {}", base::deadlines::expired("the SMTP step deadline", step)));
  if (rc != CURLE_OK) return fail(AppError::Workflow("Failed to send email: {}", describe_failure(rc, errbuf)));
  log()->info("Email notification sent to {} via {}", to_text, host);
  return {};
}

}  // namespace

Result<void> send_notification(const NotificationChannel& channel, std::string_view subject, std::string_view body,
                               const NotificationDeadlines& deadlines) {
  // Tested before the settings are read, so a disabled channel succeeds even if its settings are
  // broken or its type is unknown.
  if (!channel.enabled) {
    log()->info("Notification channel '{}' is disabled, skipping", channel.name);
    return {};
  }
  const json config = parse_config(channel.config_json);
  const std::string_view type = channel.channel_type;
  const auto post = deadlines.post;
  // Types are compared exactly, letter case included: "Email" ends in the unknown-type error
  // below.
  if (type == kChannelWebhook) return post_json({"Webhook"}, config, webhook_message(subject, body), post);
  if (type == kChannelSlack) return post_json({"Slack"}, config, slack_message(body), post);
  if (type == kChannelTeams) return post_json({"Teams"}, config, teams_message(subject, body), post);
  if (type == kChannelEmail) return send_email(config, subject, body, deadlines.smtp_exchange, deadlines.smtp_step);
  log()->warn("Unknown notification channel type: {}", type);
  return fail(AppError::Workflow("Unknown notification channel type: {}", type));
}

}  // namespace holvex::workflow

// The shell's two platform services. The page is permitted none of their
// commands, so in practice these run only if a program grants them; they are
// kept small.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "shell/app.hpp"
#include "shell/command_names.hpp"
#include "shell/gtk_handles.hpp"

namespace shell {
namespace {

// Returns the member only when the arguments are a JSON object that holds `key` as a string. A
// bytes payload, an empty document, a non-object, an absent key or a non-string value all give
// nullptr, so callers treat each of these as a missing member.
const rapidjson::Value* string_member(const Command& command, const char* key) {
  const auto* args = std::get_if<JsonArgs>(&command.args);
  if (args == nullptr || !*args || !(*args)->IsObject()) return nullptr;
  auto it = (*args)->FindMember(key);
  if (it == (*args)->MemberEnd() || !it->value.IsString()) return nullptr;
  return &it->value;
}

std::string text_of(const rapidjson::Value& value) {
  // Copies by the stored length, so a string with an embedded NUL byte keeps all of its text.
  return std::string(value.GetString(), value.GetStringLength());
}

bool answer_message(App& app, const std::shared_ptr<DialogService>& dialogs, Command& command) {
  const rapidjson::Value* message = string_member(command, "message");
  // A missing or non-string message still counts as handled (true): the reply is rejected, not
  // left unanswered.
  if (message == nullptr) {
    command.reply.reject("dialog|message: expected {\"message\": text}");
    return true;
  }
  MessageBoxRequest request;
  request.text = text_of(*message);
  const rapidjson::Value* title = string_member(command, "title");
  // Without a title, the box is titled with the package name from the configuration.
  request.title = title != nullptr ? text_of(*title) : app.config().package.name;
  // Any kind other than "warning" or "error", an unknown word included, leaves the request's
  // default kind.
  if (const rapidjson::Value* kind = string_member(command, "kind")) {
    const std::string k = text_of(*kind);
    if (k == "warning") {
      request.kind = MessageKind::Warning;
    } else if (k == "error") {
      request.kind = MessageKind::Error;
    }
  }
  // The answer comes on the dialog's waiting thread; the reply channel may be
  // settled from there.
  auto reply = std::make_shared<ReplyChannel>(std::move(command.reply));
  if (!dialogs->message_box(std::move(request),
                            [reply](bool ok) { reply->resolve(ok ? "true" : "false"); })) {
    // A false return means the box was never shown, so the reply is settled here instead of by the
    // callback.
    reply->reject("dialog|message: the message box could not be shown");
  }
  return true;
}

bool open_address(Command& command) {
  const rapidjson::Value* url = string_member(command, "url");
  if (url == nullptr) {
    command.reply.reject("opener|open: expected {\"url\": address}");
    return true;
  }
  const std::string address = text_of(*url);
  // g_uri_parse_scheme returns an allocated scheme, or null when the address has none; CharString
  // frees it. A null scheme becomes an empty view, which matches none of the four allowed schemes
  // and is refused.
  gtk::CharString scheme(g_uri_parse_scheme(address.c_str()));
  const std::string_view s = scheme ? std::string_view(scheme.get()) : std::string_view();
  if (s != "http" && s != "https" && s != "mailto" && s != "tel") {
    command.reply.reject("opener|open: only http, https, mailto and tel addresses are opened");
    return true;
  }
  GError* raw_error = nullptr;
  if (g_app_info_launch_default_for_uri(address.c_str(), nullptr, &raw_error) == FALSE) {
    // Owning the GError at once frees it on this path. A failure that set no GError falls back to
    // the generic text.
    gtk::Error error(raw_error);
    command.reply.reject(std::string("opener|open: ") +
                         (error ? error->message : "no program opens this address"));
    return true;
  }
  // The reply carries JSON text, so a success answers JSON null.
  command.reply.resolve("null");
  return true;
}

}  // namespace

Service dialog_service(std::shared_ptr<DialogService> dialogs) {
  Service service;
  service.name = "dialog";
  service.dialogs = dialogs;
  service.handle = [dialogs](App& app, Command& command) {
    // Returning false leaves the command to other services. A service built without a dialog
    // backend declines every command.
    if (command.name != kDialogMessage || !dialogs) return false;
    return answer_message(app, dialogs, command);
  };
  return service;
}

Service opener_service() {
  Service service;
  service.name = "opener";
  service.handle = [](App&, Command& command) {
    if (command.name != kOpenerOpen) return false;
    return open_address(command);
  };
  return service;
}

}  // namespace shell

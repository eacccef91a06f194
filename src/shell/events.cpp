#include "shell/events.hpp"

#include <algorithm>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "shell/json_reader.hpp"

namespace shell {

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
}

bool valid_event_payload(std::string_view payload_json) {
  // The reader keeps no stack of its own and the document's pool allocator
  // frees without walking the tree, so any depth is read and dropped safely.
  rapidjson::Document payload;
  return !read_json(payload_json, payload).IsError();
}

std::string dispatch_script(std::uint64_t handler, std::string_view event, std::uint64_t subscription,
                            std::string_view payload) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("event");
  writer.String(event.data(), static_cast<rapidjson::SizeType>(event.size()));
  writer.Key("id");
  writer.Uint64(subscription);
  writer.Key("payload");
  writer.RawValue(payload.data(), payload.size(), rapidjson::kObjectType);
  writer.EndObject();
  return "window.__shell && window.__shell._dispatch(" + std::to_string(handler) + ", " +
         std::string(buffer.GetString(), buffer.GetSize()) + ");";
}

}  // namespace shell

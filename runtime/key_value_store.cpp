#include "runtime/key_value_store.h"

#include "runtime/diagnostics.h"
#include "runtime/future.h"
#include "runtime/json.h"

namespace brem {

namespace {

using Values = std::map<std::string, KeyValueStore::StoredValue>;

// The values of a stored file, or why it cannot be used.
std::variant<Values, std::string> parse(const std::string& text) {
  Values values;
  try {
    Json json = Json::parse(text);
    if (!json.is_object()) return std::string("not a JSON object");
    for (auto& [key, value] : json.items()) {
      if (value.is_string()) {
        values[key] = value.get<std::string>();
      } else if (value.is_boolean()) {
        values[key] = value.get<bool>();
      } else {
        return "the value of \"" + key + "\" is neither text nor boolean";
      }
    }
  } catch (const Json::exception& e) {
    return std::string(e.what());
  }
  return values;
}

std::string serialise(const Values& values) {
  Json json = Json::object();
  for (const auto& [key, value] : values) {
    if (const auto* text = std::get_if<std::string>(&value)) {
      json[key] = *text;
    } else {
      json[key] = std::get<bool>(value);
    }
  }
  return json.dump(2) + "\n";
}

}  // namespace

KeyValueStore::KeyValueStore(EventLoop& loop, std::optional<std::filesystem::path> path)
    : loop_(loop), path_(std::move(path)) {
  if (path_) file_ = std::make_unique<AtomicFile>(*path_);
}

KeyValueStore::~KeyValueStore() = default;

Task<std::shared_ptr<KeyValueStore>> KeyValueStore::open(EventLoop& loop, std::filesystem::path file) {
  std::shared_ptr<KeyValueStore> store(new KeyValueStore(loop, file));
  std::optional<std::string> text;
  try {
    text = co_await store->file_->read(loop);
  } catch (const StorageError& e) {
    // As before a file that cannot even be opened gives an empty store; its writes will say why.
    diagnostic("settings file " + file.string() + " cannot be read (" + e.displayForm() + "); starting empty");
  }
  if (!text) co_return store;
  auto parsed = parse(*text);
  if (auto* values = std::get_if<Values>(&parsed)) {
    store->values_ = std::move(*values);
    co_return store;
  }
  std::string outcome;
  try {
    std::filesystem::path aside = co_await store->file_->moveAside(loop);
    outcome = "moved it to " + aside.string();
  } catch (const StorageError& e) {
    outcome = "could not move it aside: " + e.displayForm();
  }
  diagnostic("settings file " + file.string() + " is unreadable (" + std::get<std::string>(parsed) + "); " + outcome +
             " and starting empty");
  co_return store;
}

std::shared_ptr<KeyValueStore> KeyValueStore::inMemory(EventLoop& loop) {
  return std::shared_ptr<KeyValueStore>(new KeyValueStore(loop, std::nullopt));
}

std::optional<std::string> KeyValueStore::getString(const std::string& key) const {
  BREM_ASSERT_ON_LOOP_THREAD(loop_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&it->second)) return *text;
  throw TypeError("setting \"" + key + "\" holds a boolean, not text");
}

std::optional<bool> KeyValueStore::getBool(const std::string& key) const {
  BREM_ASSERT_ON_LOOP_THREAD(loop_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  if (const auto* flag = std::get_if<bool>(&it->second)) return *flag;
  throw TypeError("setting \"" + key + "\" holds text, not a boolean");
}

bool KeyValueStore::containsKey(const std::string& key) const {
  BREM_ASSERT_ON_LOOP_THREAD(loop_);
  return values_.count(key) != 0;
}

Task<void> KeyValueStore::setString(const std::string& key, std::string value) {
  BREM_ASSERT_ON_LOOP_THREAD(loop_);
  values_[key] = std::move(value);
  return persist();
}

Task<void> KeyValueStore::setBool(const std::string& key, bool value) {
  BREM_ASSERT_ON_LOOP_THREAD(loop_);
  values_[key] = value;
  return persist();
}

Task<void> KeyValueStore::remove(const std::string& key) {
  BREM_ASSERT_ON_LOOP_THREAD(loop_);
  values_.erase(key);
  return persist();
}

Task<void> KeyValueStore::persist() {
  // The write is queued now, not when the task is first awaited, so the order of writes on
  // disk is the order of the calls even if their tasks are awaited later or never.
  if (!path_) {
    return [](EventLoop& loop) -> Task<void> { co_await yieldToLoop(loop); }(loop_);
  }
  Future<void> written = file_->write(loop_, serialise(values_));
  return [](Future<void> result) -> Task<void> { co_await result; }(std::move(written));
}

}  // namespace brem

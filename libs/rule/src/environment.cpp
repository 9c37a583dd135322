/*
 * Stores a device's properties as a sorted array of slots followed by a text area, all in one heap
 * block owned by the Environment. Lookups binary-search the slots by key. A well-known key is kept
 * as an index into a fixed table, and any other key is stored in the text just ahead of its value.
 * set, add and unset change slots in place and append text at the end. Bytes they supersede stay
 * until a rebuild copies only live text, which happens when room runs out or on compact. A
 * per-slot flag marks values last written by set_from_kernel, and set and add clear it.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>

#include "rule/engine.hpp"

namespace rule {

namespace {

// Shared by every default-constructed Environment. The holder is allocated once and never freed,
// so the returned reference stays valid until the program ends.
const std::shared_ptr<const EngineSettings>& default_settings() {
  static const auto* settings = new std::shared_ptr<const EngineSettings>(std::make_shared<const EngineSettings>());
  return *settings;
}

// Keys nearly every device has (the kernel's, korvid's own, the built-ins'),
// kept as an index into this table instead of as text. Sorted.
constexpr std::array<std::string_view, 62> kWellKnownKeys = {
    "ACTION",           "CURRENT_TAGS",       "DEVLINKS",           "DEVMODE",
    "DEVNAME",          "DEVNODE",            "DEVPATH",            "DEVPATH_OLD",
    "DEVROOT",          "DEVTYPE",            "DISKSEQ",            "DRIVER",
    "GROUP",            "HID_ID",             "HID_NAME",           "HID_PHYS",
    "HID_UNIQ",         "ID_BUS",             "ID_FS_LABEL",        "ID_FS_LABEL_ENC",
    "ID_FS_TYPE",       "ID_FS_USAGE",        "ID_FS_UUID",         "ID_FS_UUID_ENC",
    "ID_FS_VERSION",    "ID_MODEL",           "ID_MODEL_ENC",       "ID_MODEL_ID",
    "ID_PART_ENTRY_NAME", "ID_PART_ENTRY_NUMBER", "ID_PART_ENTRY_OFFSET", "ID_PART_ENTRY_SCHEME",
    "ID_PART_ENTRY_SIZE", "ID_PART_ENTRY_TYPE", "ID_PART_ENTRY_UUID", "ID_PART_TABLE_TYPE",
    "ID_PART_TABLE_UUID", "ID_PATH",          "ID_PATH_TAG",        "ID_REVISION",
    "ID_SERIAL",        "ID_SERIAL_SHORT",    "ID_TYPE",            "ID_USB_DRIVER",
    "ID_USB_INTERFACE_NUM", "ID_VENDOR",      "ID_VENDOR_ENC",      "ID_VENDOR_ID",
    "ID_WWN",           "IFINDEX",            "INTERFACE",          "MAJOR",
    "MINOR",            "MODALIAS",           "MODE",               "OWNER",
    "PARTN",            "SEQNUM",             "SUBSYSTEM",          "SYMLINKS",
    "TAGS",             "USEC_INITIALIZED",
};
// well_known_index binary-searches this table, which needs it sorted; the next check forbids
// duplicates, so each key has exactly one index.
static_assert(std::is_sorted(kWellKnownKeys.begin(), kWellKnownKeys.end()));
static_assert(std::adjacent_find(kWellKnownKeys.begin(), kWellKnownKeys.end()) == kWellKnownKeys.end());

// A slot's key field: kInterned plus an index into kWellKnownKeys, or the
// size of the key stored inline in front of the value; either with
// kFromKernel when the value is as the kernel's last event sent it.
constexpr std::uint32_t kInterned = 0x8000'0000u;
// The flag bits sit above any inline key size or index: insert_slot keeps inline key sizes below
// kFromKernel, and the table has only 62 entries.
constexpr std::uint32_t kFromKernel = 0x4000'0000u;

// Returns the key's position in kWellKnownKeys, or kInterned itself as the not-found mark; no real
// index can equal it.
std::uint32_t well_known_index(std::string_view key) {
  const auto it = std::lower_bound(kWellKnownKeys.begin(), kWellKnownKeys.end(), key);
  if (it == kWellKnownKeys.end() || *it != key) return kInterned;  // not well known
  return static_cast<std::uint32_t>(it - kWellKnownKeys.begin());
}

// Sizes and offsets are stored in 32 bits with the top bit reserved, so anything at or above 2^31
// is refused with std::length_error rather than truncated.
std::uint32_t checked_size(std::size_t size) {
  if (size >= kInterned) throw std::length_error("rule::Environment: property text too large");
  return static_cast<std::uint32_t>(size);
}

// A room to grow by: at least `needed`, and as much again as is in use, so
// that a run of changes reallocates a logarithmic number of times.
std::size_t room(std::size_t needed, std::size_t used, std::size_t minimum) {
  // Example: with 40 slots in use and 1 needed, room for 40 more is made, doubling capacity; with
  // nothing in use the minimum of 16 slots or 256 text bytes applies.
  return std::max({needed, used, minimum});
}

// Minimums passed to room, so a block's first allocation already has this much space.
constexpr std::size_t kFirstSlots = 16;  // a device has about this many properties
constexpr std::size_t kFirstText = 256;

}  // namespace

// One property; slots are kept sorted by key so that find can binary-search them.
struct Environment::Slot {
  std::uint32_t key;     // kInterned | well-known index, or inline key size; maybe | kFromKernel
  std::uint32_t offset;  // into the text: the inline key, then the value
  std::uint32_t size;    // of the value

  // Only inline keys occupy text; masking off kFromKernel leaves the key's byte count.
  std::uint32_t inline_key_size() const { return key & kInterned ? 0 : key & ~kFromKernel; }
};

// The header of the heap block; the slots follow it, then the text.
struct Environment::Block {
  // count of slot_capacity slots are in use; text_size bytes of the text area are used, which can
  // include dead bytes from overwritten or removed values.
  std::uint32_t count;
  std::uint32_t slot_capacity;
  std::uint32_t text_size;
  std::uint32_t text_capacity;

  // Slots start right after the header and text right after slot_capacity slots, so both move
  // whenever the block is rebuilt.
  Slot* slots() { return reinterpret_cast<Slot*>(this + 1); }
  const Slot* slots() const { return reinterpret_cast<const Slot*>(this + 1); }
  char* text() { return reinterpret_cast<char*>(slots() + slot_capacity); }
  const char* text() const { return reinterpret_cast<const char*>(slots() + slot_capacity); }
  std::size_t bytes() const { return sizeof(Block) + slot_capacity * sizeof(Slot) + text_capacity; }

  std::string_view key(const Slot& slot) const {
    // Interned keys point into the static table and stay valid across rebuilds; inline keys are
    // read from this block's text.
    if (slot.key & kInterned) return kWellKnownKeys[slot.key & ~(kInterned | kFromKernel)];
    return {text() + slot.offset, slot.inline_key_size()};
  }
  std::string_view value(const Slot& slot) const {
    return {text() + slot.offset + slot.inline_key_size(), slot.size};
  }
  // Bytes still referenced by slots; text_size minus this is dead space that a rebuild reclaims.
  std::size_t live_text() const {
    std::size_t live = 0;
    for (std::uint32_t i = 0; i < count; ++i) live += slots()[i].inline_key_size() + slots()[i].size;
    return live;
  }
  // Whether `text` lies inside this block (a value the caller read from it).
  bool holds(std::string_view text) const {
    const auto* begin = reinterpret_cast<const char*>(this);
    // std::less and std::less_equal give a total order even for pointers into unrelated objects,
    // where the built-in comparison is unspecified. An empty view needs no copy, so it counts as
    // outside.
    return !text.empty() && std::less_equal<>()(begin, text.data()) && std::less<>()(text.data(), begin + bytes());
  }

  // A block with the live properties of `from` (none when null), laid out
  // in slot order, and room for `extra_slots` slots and `extra_text` bytes.
  static Block* build(const Block* from, std::size_t extra_slots, std::size_t extra_text) {
    const std::size_t count = from ? from->count : 0;
    const std::size_t slot_capacity = count + extra_slots;
    const std::size_t text_capacity = (from ? from->live_text() : 0) + extra_text;
    // No source and no extra room give no block at all, which every member treats as an empty
    // environment.
    if (slot_capacity == 0) return nullptr;
    checked_size(slot_capacity);
    checked_size(text_capacity);
    // One allocation holds the header, slots and text; release frees it with the matching operator
    // delete.
    void* memory = ::operator new(sizeof(Block) + slot_capacity * sizeof(Slot) + text_capacity);
    auto* block = new (memory) Block{static_cast<std::uint32_t>(count), static_cast<std::uint32_t>(slot_capacity), 0,
                                     static_cast<std::uint32_t>(text_capacity)};
    // Each slot's key and value are copied back to back in slot order, so dead text is dropped and
    // offsets are renumbered from zero.
    for (std::size_t i = 0; i < count; ++i) {
      Slot slot = from->slots()[i];
      const std::size_t size = slot.inline_key_size() + slot.size;
      std::memcpy(block->text() + block->text_size, from->text() + slot.offset, size);
      slot.offset = block->text_size;
      block->text_size += static_cast<std::uint32_t>(size);
      block->slots()[i] = slot;
    }
    return block;
  }
  static void release(Block* block) {
    if (block) ::operator delete(block);
  }
};

Environment::Environment() : settings_(default_settings()) {}

Environment::Environment(EngineSettings settings)
    : settings_(std::make_shared<const EngineSettings>(std::move(settings))) {}

// An empty source gives a null block instead of an empty allocation; the settings are shared, not
// copied.
Environment::Environment(const Environment& other)
    : settings_(other.settings_), block_(other.block_ && other.block_->count ? Block::build(other.block_, 0, 0) : nullptr) {}

// other is left with no block and, as a moved-from shared_ptr, with no settings.
Environment::Environment(Environment&& other) noexcept
    : settings_(std::move(other.settings_)), block_(std::exchange(other.block_, nullptr)) {}

Environment& Environment::operator=(const Environment& other) {
  if (this == &other) return *this;
  // The copy is built before the old block is released, so a throw from allocation or checked_size
  // leaves this environment unchanged.
  Block* copy = other.block_ && other.block_->count ? Block::build(other.block_, 0, 0) : nullptr;
  Block::release(block_);
  block_ = copy;
  settings_ = other.settings_;
  return *this;
}

Environment& Environment::operator=(Environment&& other) noexcept {
  if (this == &other) return *this;
  Block::release(block_);
  block_ = std::exchange(other.block_, nullptr);
  settings_ = std::move(other.settings_);
  return *this;
}

Environment::~Environment() { Block::release(block_); }

std::size_t Environment::size() const { return block_ ? block_->count : 0; }

// Lower-bound search: returns the first slot whose key is not less than key, and true only if it
// is equal. When false, the index is where insert_slot must put the new slot to keep the order.
std::pair<std::uint32_t, bool> Environment::find(std::string_view key) const {
  if (!block_) return {0, false};
  const Slot* slots = block_->slots();
  std::uint32_t low = 0, high = block_->count;
  while (low < high) {
    const std::uint32_t middle = low + (high - low) / 2;
    if (block_->key(slots[middle]) < key)
      low = middle + 1;
    else
      high = middle;
  }
  return {low, low < block_->count && block_->key(slots[low]) == key};
}

Environment::Property Environment::property(std::uint32_t index) const {
  // index must be below size() on a non-null block; nothing is checked.
  const Slot& slot = block_->slots()[index];
  return {block_->key(slot), block_->value(slot)};
}

std::optional<std::string_view> Environment::view(std::string_view key) const {
  const auto [index, found] = find(key);
  if (!found) return std::nullopt;
  return block_->value(block_->slots()[index]);
}

std::optional<std::string> Environment::get(std::string_view key) const {
  const auto value = view(key);
  if (!value) return std::nullopt;
  return std::string(*value);
}

bool Environment::contains(std::string_view key) const { return find(key).second; }

// Replaces the block with a compacted copy plus extra room; slot pointers taken before this no
// longer apply.
void Environment::rebuild(std::size_t extra_slots, std::size_t extra_text) {
  Block* rebuilt = Block::build(block_, extra_slots, extra_text);
  Block::release(block_);
  block_ = rebuilt;
}

void Environment::compact() {
  if (!block_) return;
  // An empty block is freed, and a block that is exactly full with no dead text is kept. Any other
  // block is rebuilt to fit its live properties with no spare room.
  if (block_->count == 0) {
    Block::release(std::exchange(block_, nullptr));
    return;
  }
  if (block_->slot_capacity == block_->count && block_->text_capacity == block_->text_size &&
      block_->text_size == block_->live_text())
    return;
  rebuild(0, 0);
}

void Environment::insert_slot(std::uint32_t index, std::string_view key) {
  // A well-known key becomes kInterned plus its index and takes no text; any other key is stored
  // inline, with its size in the field.
  std::uint32_t field = well_known_index(key);
  if (field == kInterned) {
    // Inline sizes must stay below kFromKernel so the flag bits remain free.
    if (key.size() >= kFromKernel) throw std::length_error("rule::Environment: property key too large");
    field = checked_size(key.size());
  } else {
    field |= kInterned;
  }
  const std::size_t key_text = field & kInterned ? 0 : key.size();
  // Grows when there is no block, no free slot or no text room for the inline key; the value comes
  // later through place_value.
  if (!block_ || block_->count == block_->slot_capacity || block_->text_capacity - block_->text_size < key_text) {
    const std::size_t count = size();
    const std::size_t live = block_ ? block_->live_text() : 0;
    // Example: the first key on an empty environment gives 16 slots and 256 text bytes; with 30
    // slots in use and 500 live bytes, 30 slots and 500 bytes of room are added.
    rebuild(room(1, count, kFirstSlots), room(key_text, live, kFirstText));
  }
  Slot* slots = block_->slots();
  // Shifts the later slots up by one to open index, which must come from find on the current
  // block.
  std::memmove(slots + index + 1, slots + index, (block_->count - index) * sizeof(Slot));
  // The key text goes at the end of the used text with an empty value after it, so the slot is
  // last and a following place_value can grow it in place.
  slots[index] = Slot{field, block_->text_size, 0};
  if (key_text) std::memcpy(block_->text() + block_->text_size, key.data(), key_text);
  block_->text_size += static_cast<std::uint32_t>(key_text);
  ++block_->count;
}

char* Environment::place_value(std::uint32_t index, std::size_t size) {
  // Makes room for a value of size bytes and returns a pointer to its first byte, with the old
  // value's bytes kept at the front, which add relies on. An index is taken instead of a slot
  // reference because a rebuild moves the slots.
  Slot* slot = &block_->slots()[index];
  const std::size_t key_text = slot->inline_key_size();
  // The slot's text at the end of what is in use grows in place.
  const bool last = slot->offset + key_text + slot->size == block_->text_size;
  // Example: a last slot growing from 3 to 5 bytes needs 2 more; a slot elsewhere with a 2-byte
  // inline key needs 2 + 5 = 7 bytes at the end.
  const std::size_t needed = last ? size - std::min<std::size_t>(size, slot->size) : key_text + size;
  if (block_->text_capacity - block_->text_size < needed) {
    // After the rebuild at least key_text + size bytes are free, so the recursive call takes the
    // fitting branch and goes no deeper.
    rebuild(0, room(key_text + size, block_->live_text(), kFirstText));
    return place_value(index, size);  // now the slot's text is where it fits
  }
  if (!last) {
    // Moves the key and the old value to the end; the old text stays unused
    // until the next rebuild.
    char* text = block_->text();
    std::memmove(text + block_->text_size, text + slot->offset, key_text + slot->size);
    slot->offset = block_->text_size;
  }
  // Whichever branch ran, the slot now ends the used text.
  block_->text_size = checked_size(slot->offset + key_text + size);
  slot->size = static_cast<std::uint32_t>(size);
  return block_->text() + slot->offset + key_text;
}

void Environment::set(std::string_view key, std::string_view value) {
  // A key or value read from this environment moves when the block does.
  std::string key_copy, value_copy;
  // key = key_copy = key copies the text into a local string and points the view at it, so a
  // rebuild in insert_slot or place_value cannot leave it dangling.
  if (block_ && block_->holds(key)) key = key_copy = key;
  if (block_ && block_->holds(value)) value = value_copy = value;
  auto [index, found] = find(key);
  if (!found) insert_slot(index, key);
  Slot& slot = block_->slots()[index];
  // Any write through set drops the kernel mark; set_from_kernel sets it again afterwards.
  slot.key &= ~kFromKernel;
  // A value no longer than the old one is overwritten in place, and the shorter tail becomes dead
  // text. A fresh slot has size 0, so for a new key only an empty value takes this path.
  if (value.size() <= slot.size) {
    // Skipping an empty copy keeps a possibly null data pointer away from memcpy.
    if (!value.empty()) std::memcpy(block_->text() + slot.offset + slot.inline_key_size(), value.data(), value.size());
    slot.size = static_cast<std::uint32_t>(value.size());
    return;
  }
  std::memcpy(place_value(index, value.size()), value.data(), value.size());
}

void Environment::unset(std::string_view key) {
  // Only the slot is removed. Its text stays as dead bytes until a rebuild, and a block left empty
  // is kept until compact frees it.
  const auto [index, found] = find(key);
  if (!found) return;
  Slot* slots = block_->slots();
  std::memmove(slots + index, slots + index + 1, (block_->count - index - 1) * sizeof(Slot));
  --block_->count;
}

void Environment::add(std::string_view key, std::string_view value) {
  // Appends value and a NUL terminator to the key's current value, building the list that
  // list_entries splits. Example: "a\0" plus "b" becomes "a\0b\0", size 4; a new key gets "b\0".
  std::string key_copy, value_copy;
  if (block_ && block_->holds(key)) key = key_copy = key;
  if (block_ && block_->holds(value)) value = value_copy = value;
  auto [index, found] = find(key);
  if (!found) insert_slot(index, key);
  block_->slots()[index].key &= ~kFromKernel;
  const std::size_t old_size = block_->slots()[index].size;
  // place_value keeps the old bytes at the front, so writing starts old_size bytes in.
  char* out = place_value(index, old_size + value.size() + 1) + old_size;
  if (!value.empty()) std::memcpy(out, value.data(), value.size());
  out[value.size()] = '\0';
}

void Environment::set_from_kernel(std::string_view key, std::string_view value) {
  // A key read from this environment moves when the block does.
  std::string key_copy;
  if (block_ && block_->holds(key)) key = key_copy = key;
  set(key, value);
  // set leaves the key present, so find returns its slot. The key was copied first because set may
  // have moved the block.
  block_->slots()[find(key).first].key |= kFromKernel;
}

std::vector<std::string> Environment::kernel_keys() const {
  // Keys whose current value was written by set_from_kernel, in sorted key order.
  std::vector<std::string> keys;
  if (!block_) return keys;
  for (std::uint32_t i = 0; i < block_->count; ++i) {
    const Slot& slot = block_->slots()[i];
    if (slot.key & kFromKernel) keys.emplace_back(block_->key(slot));
  }
  return keys;
}

std::vector<std::string> list_entries(std::string_view value) {
  // Splits on NUL. A final terminator adds no empty entry, but two NULs in a row do: "a\0\0b"
  // gives "a", "" and "b", and an empty value gives none.
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start < value.size()) {
    std::size_t end = value.find('\0', start);
    if (end == std::string_view::npos) end = value.size();
    entries.emplace_back(value.substr(start, end - start));
    start = end + 1;
  }
  return entries;
}

std::unordered_map<std::string, std::string> Environment::snapshot() const {
  // Copies each property into owning strings, so the result outlives later changes to this
  // environment.
  std::unordered_map<std::string, std::string> copy;
  for (const auto& [key, value] : properties()) copy.emplace(key, value);
  return copy;
}

}  // namespace rule

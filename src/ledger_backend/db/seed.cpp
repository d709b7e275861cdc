/*
 * Loads the bundled recipe-table rows and merges them into the database without overwriting values
 * already filled. _load_seed_rows turns a file into bindable rows by reading, unpacking, checking
 * and parsing it, and keeps the result, or the fact that the file is missing, in one mutex-guarded
 * cache. seed_recipe_metadata takes rows from there in a fixed order, collections, base prices,
 * then supplements, and records a version in app_settings per step. Both price files go through
 * one upsert that keeps a positive price already stored, so for a shared pair the earlier merge
 * wins. _seed_work_pending makes the same decisions with reads alone, so the two must change
 * together.
 */
#include "ledger_backend/db/seed.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "ledger_backend/common/files.h"
#include "ledger_backend/common/values.h"
#include "ledger_backend/config/paths.h"
#include "ledger_backend/db/schema.h"

namespace db {

namespace {

constexpr const char* COLLECTIONS_FILE = "skin_collections2.json.gz";
constexpr const char* PRICES_FILE = "skin_price.json.gz";
constexpr const char* SUPPLEMENT_FILE = "supplement_prices.json";

// The parameters follow the order of values in a file row. The WHERE makes this fill-only: a
// stored price of 0 or NULL takes the incoming 3.5, while a stored 2.0 stays and that row is not
// counted as a change.
constexpr const char* PRICE_UPSERT_SQL =
    "INSERT INTO skin_price(en_name, wear, price_usd, source, updated_at)\n"
    "VALUES (?, ?, ?, ?, ?)\n"
    "ON CONFLICT(en_name, wear) DO UPDATE SET\n"
    "    price_usd = excluded.price_usd,\n"
    "    source = excluded.source,\n"
    "    updated_at = excluded.updated_at\n"
    "WHERE skin_price.price_usd IS NULL OR skin_price.price_usd <= 0";

// Each CASE keeps a stored text unless it is NULL or blank, so one empty column can be filled
// without touching its neighbours. The WHERE repeats the same columns so that a complete row is
// not rewritten at all; a column added to one list belongs in the other too. is_souvenir is absent
// from the update, so an existing row keeps its own value.
constexpr const char* COLLECTIONS_UPSERT_SQL =
    "INSERT INTO skin_collections2(\n"
    "    en_name, zh_name, collection_name, rarity_name, category, is_souvenir, updated_at\n"
    ") VALUES (?, ?, ?, ?, ?, ?, ?)\n"
    "ON CONFLICT(en_name) DO UPDATE SET\n"
    "    zh_name = CASE\n"
    "        WHEN TRIM(COALESCE(skin_collections2.zh_name, '')) = '' THEN excluded.zh_name\n"
    "        ELSE skin_collections2.zh_name\n"
    "    END,\n"
    "    collection_name = CASE\n"
    "        WHEN TRIM(COALESCE(skin_collections2.collection_name, '')) = '' THEN excluded.collection_name\n"
    "        ELSE skin_collections2.collection_name\n"
    "    END,\n"
    "    rarity_name = CASE\n"
    "        WHEN TRIM(COALESCE(skin_collections2.rarity_name, '')) = '' THEN excluded.rarity_name\n"
    "        ELSE skin_collections2.rarity_name\n"
    "    END,\n"
    "    category = CASE\n"
    "        WHEN TRIM(COALESCE(skin_collections2.category, '')) = '' THEN excluded.category\n"
    "        ELSE skin_collections2.category\n"
    "    END,\n"
    "    updated_at = CASE\n"
    "        WHEN TRIM(COALESCE(skin_collections2.updated_at, '')) = '' THEN excluded.updated_at\n"
    "        ELSE skin_collections2.updated_at\n"
    "    END\n"
    "WHERE TRIM(COALESCE(skin_collections2.zh_name, '')) = ''\n"
    "    OR TRIM(COALESCE(skin_collections2.collection_name, '')) = ''\n"
    "    OR TRIM(COALESCE(skin_collections2.rarity_name, '')) = ''\n"
    "    OR TRIM(COALESCE(skin_collections2.category, '')) = ''\n"
    "    OR TRIM(COALESCE(skin_collections2.updated_at, '')) = ''";

// What the file system says of the seed directory: a file added, removed or renamed in it
// changes its modification time; a replaced directory changes its identity.
struct DirStamp {
  // Stays false, with the other fields zero, when the directory cannot be examined. Two such
  // stamps compare equal, so a miss recorded under an absent directory holds until the directory
  // appears.
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const DirStamp&) const = default;
};

DirStamp dir_stamp(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return {};
  // Seconds and nanoseconds are joined into one number, widened to 64 bits before the
  // multiplication: 3 s and 5 ns become 3'000'000'005.
  return {true, st.st_dev, st.st_ino,
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// A time stamp this close to the present may still be shared by a change made right after it was
// read (file system clocks tick coarsely), so it proves nothing yet.
constexpr std::int64_t RACY_WINDOW_NS = 2'000'000'000;

bool stamp_is_recent(const DirStamp& stamp) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t now_ns = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  // A stamp 1.5 s old counts as recent and one 3 s old does not. A stamp ahead of the clock gives
  // a negative difference and so counts as recent too, while the zero stamp of an absent directory
  // does not.
  return now_ns - stamp.mtime_ns < RACY_WINDOW_NS;
}

// A seed file found missing, with the directory's stamp taken before it was looked for. While the
// directory keeps that stamp the file is still missing; a recent stamp is never trusted.
struct Miss {
  // The directory that was searched, kept per miss so that the later comparison examines the same
  // place.
  std::filesystem::path dir;
  DirStamp stamp;
  // Decided once, when the miss is recorded, and not updated as time passes. Such a miss is
  // dropped at the next check, and the new look-up records a fresh one that may have aged enough
  // to last.
  bool recent = false;
};

// Process-wide state behind the public functions. Entries are keyed by bare file name, not by
// path, so a change of directory must empty both maps. A name belongs in rows or in misses, not in
// both.
struct SeedCache {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<const SeedRows>> rows;  // guarded by mutex
  std::map<std::string, Miss> misses;                           // guarded by mutex
  std::uint64_t generation = 0;                                 // guarded by mutex
  std::filesystem::path dir_override;                           // guarded by mutex
  std::filesystem::path default_dir;                            // guarded by mutex; resolved once
};

// A function-local static is built on first use, and the language makes that construction safe
// between threads.
SeedCache& cache() {
  static SeedCache instance;
  return instance;
}

// Whether the file of `miss` may have appeared since it was found missing.
bool miss_outdated(const Miss& miss) {
  // A recent miss is outdated without a stat call; otherwise one stat decides. Callers hold the
  // cache mutex while this runs.
  return miss.recent || dir_stamp(miss.dir) != miss.stamp;
}

// Rethrows with the same error code but puts the path into the message, so a failed load tells
// which file was at fault.
std::string read_bytes(const std::filesystem::path& path) {
  try {
    return common::read_file(path);
  } catch (const std::system_error& error) {
    throw std::system_error(error.code(), "cannot read " + path.string());
  }
}

// Decompresses a gzip file: one or more members one after the other, zero padding allowed after
// the last.
std::string gunzip(const std::string& data, const std::string& name) {
  auto fail = [&name](const char* what) {
    return std::runtime_error("seed file " + name + " " + what);
  };
  std::string out;
  z_stream zs{};
  // Adding 16 to the window bits makes zlib accept only the gzip wrapper, so raw deflate or zlib
  // data is refused.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) throw fail("cannot be decompressed");
  // Declared only after inflateInit2 succeeded, so inflateEnd runs exactly once on the return and
  // on each later throw.
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end_guard{&zs};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::vector<char> buffer(1 << 16);
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(buffer.data());
    zs.avail_out = static_cast<uInt>(buffer.size());
    const int rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is what inflate left unused, so the difference is what this round produced. It is
    // appended before rc is examined because the final round of a member can carry output too.
    out.append(buffer.data(), buffer.size() - zs.avail_out);
    if (rc == Z_STREAM_END) {
      const auto* rest = reinterpret_cast<const char*>(zs.next_in);
      // An empty remainder passes this test as well as zero padding does. Anything else must be
      // another member: inflateReset readies the decoder but leaves next_in and avail_in where
      // they are, so decoding goes on at the next header.
      if (std::all_of(rest, rest + zs.avail_in, [](char ch) { return ch == 0; })) return out;
      if (inflateReset(&zs) != Z_OK) throw fail("is not valid gzip data");
      continue;
    }
    if (rc == Z_OK || rc == Z_BUF_ERROR) {
      // Input used up with room left in the buffer means no more output can come, so the data is
      // truncated; empty input ends here too. With a full buffer there may be output still pending
      // inside zlib, so the loop takes another round.
      if (zs.avail_in == 0 && zs.avail_out != 0) throw fail("ends before its gzip data does");
      continue;
    }
    throw fail("is not valid gzip data");
  }
}

// The caller must hold the cache mutex, since this reads the override and may fill default_dir.
// The override wins, and an empty one means none is set.
std::filesystem::path seed_dir_locked(SeedCache& c) {
  if (!c.dir_override.empty()) return c.dir_override;
  if (c.default_dir.empty()) {
    // The install root is fixed at start-up, so its links are resolved once.
    std::filesystem::path dir =
        std::filesystem::path(config::PROJECT_ROOT()) / "src" / "ledger_backend" / "data";
    std::error_code ec;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(dir, ec);
    // If resolving fails, the unresolved path is kept instead, and it is cached just the same.
    c.default_dir = ec ? dir : resolved;
  }
  return c.default_dir;
}

// No row gives nullopt, which compares unequal to every version constant, so a database that was
// never seeded takes the same path as one with an old version.
std::optional<std::string> setting_value(LedgerConnection& conn, const char* key) {
  auto row = conn.query_one("SELECT value FROM app_settings WHERE key = ?", {std::string(key)});
  if (!row) return std::nullopt;
  return common::text_form((*row)[0]);
}

void store_version(LedgerConnection& conn, const char* key, std::string_view version) {
  conn.execute(std::string("INSERT OR REPLACE INTO app_settings(key, value) VALUES ('") + key +
                   "', ?)",
               {std::string(version)});
}

// True when some supplement pair has no positive stored price. Probes each pair through the
// (en_name, wear) key instead of reading every price.
bool supplements_incomplete(LedgerConnection& conn, const SeedRows& rows) {
  std::vector<Params> pairs;
  pairs.reserve(rows.size());
  for (const Params& row : rows) {
    // Stored names and wears are always text, so a pair that is not two texts never matches.
    if (row.size() < 2 || !row[0].is_string() || !row[1].is_string()) return true;
    pairs.push_back({row[0], row[1]});
  }
  bool incomplete = false;
  conn.query_each("SELECT 1 FROM skin_price WHERE en_name = ? AND wear = ? AND price_usd > 0", pairs,
                  [&incomplete](std::size_t, const Row* found) {
                    // A null row means the pair has no positive price. The flag is overwritten on
                    // each call, so the result depends on the false return ending the probe at the
                    // first gap.
                    incomplete = found == nullptr;
                    return !incomplete;
                  });
  return incomplete;
}

}  // namespace

std::filesystem::path SEED_DATA_DIR() {
  SeedCache& c = cache();
  std::lock_guard lock(c.mutex);
  return seed_dir_locked(c);
}

void _set_seed_data_dir_for_testing(const std::filesystem::path& dir) {
  SeedCache& c = cache();
  std::lock_guard lock(c.mutex);
  c.dir_override = dir;
  c.rows.clear();
  c.misses.clear();
  // Raised even if the cache was empty, so a caller that kept an earlier number sees that its
  // answers may no longer hold.
  ++c.generation;
}

void _clear_seed_cache() {
  SeedCache& c = cache();
  std::lock_guard lock(c.mutex);
  c.rows.clear();
  c.misses.clear();
  ++c.generation;
}

std::uint64_t _seed_files_generation() {
  SeedCache& c = cache();
  std::lock_guard lock(c.mutex);
  // Only a file found missing can change what a load gives: one that was found is kept for good.
  bool changed = false;
  // Goes through all the misses instead of stopping at the first outdated one, so that each stale
  // entry is removed in this pass. However many go, the generation rises by one.
  for (auto it = c.misses.begin(); it != c.misses.end();) {
    if (miss_outdated(it->second)) {
      it = c.misses.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  if (changed) ++c.generation;
  return c.generation;
}

std::shared_ptr<const SeedRows> _load_seed_rows(const std::string& filename) {
  SeedCache& c = cache();
  std::filesystem::path dir;
  {
    std::lock_guard lock(c.mutex);
    auto it = c.rows.find(filename);
    // Later callers share these rows, so they are const; the shared pointer keeps them alive for a
    // holder even after the cache is cleared.
    if (it != c.rows.end()) return it->second;
    auto missed = c.misses.find(filename);
    if (missed != c.misses.end()) {
      if (!miss_outdated(missed->second)) return std::make_shared<const SeedRows>();
      c.misses.erase(missed);
      ++c.generation;
    }
    // Copied while the lock is held, because the override can change once the file work below runs
    // without it.
    dir = seed_dir_locked(c);
  }
  const std::filesystem::path path = dir / filename;
  // The stamp is read before the look-up: a file added after it changes the directory's stamp.
  const DirStamp before = dir_stamp(dir);
  std::error_code ec;
  // The error-code overload does not throw, so a failed check, like a directory of that name, is
  // treated as a missing file.
  if (!std::filesystem::is_regular_file(path, ec)) {
    std::lock_guard lock(c.mutex);
    // Another thread may have loaded the file in the meantime; its rows take precedence and no
    // miss is recorded beside them.
    if (!c.rows.count(filename)) c.misses[filename] = Miss{dir, before, stamp_is_recent(before)};
    return std::make_shared<const SeedRows>();
  }

  // Loaded outside the lock: two threads that miss at once may both load; either result is kept.
  std::string text = read_bytes(path);
  // The length test comes first because size() - 8 would wrap around for a shorter name.
  if (filename.size() >= 8 && filename.compare(filename.size() - 8, 8, ".json.gz") == 0) {
    text = gunzip(text, filename);
  }
  if (!common::is_valid_utf8(text)) {
    throw std::runtime_error("seed file " + filename + " is not valid UTF-8");
  }
  common::Json document;
  try {
    document = common::parse_json(text);
  } catch (const common::JsonParseError& e) {
    throw std::runtime_error("seed file " + filename + " is not valid JSON: " + e.what());
  }
  if (!document.is_array()) throw std::runtime_error("seed file " + filename + " is not an array");
  auto rows = std::make_shared<SeedRows>();
  rows->reserve(document.size());
  for (auto& element : document) {
    if (!element.is_array()) {
      throw std::runtime_error("seed file " + filename + " holds a row that is not an array");
    }
    Params row;
    row.reserve(element.size());
    // The values are moved out of the parsed document, which is discarded afterwards, so large
    // files are not held twice.
    for (auto& value : element) row.push_back(std::move(value));
    rows->push_back(std::move(row));
  }
  std::shared_ptr<const SeedRows> loaded = std::move(rows);
  std::lock_guard lock(c.mutex);
  // emplace leaves an entry stored by a faster thread in place; this caller still gets the rows it
  // parsed itself.
  c.rows.emplace(filename, loaded);
  // Another thread may have recorded a miss during the load. Removing it keeps the name in one
  // map, and the generation tells those who were given the empty answer.
  if (c.misses.erase(filename) > 0) ++c.generation;
  return loaded;
}

std::int64_t apply_supplement_prices(LedgerConnection& conn) {
  auto rows = _load_seed_rows(SUPPLEMENT_FILE);
  if (rows->empty()) return 0;
  const std::int64_t before = conn.total_changes();
  conn.execute_many(PRICE_UPSERT_SQL, *rows);
  // Rows the upsert skipped do not raise total_changes, so the difference covers insertions and
  // fills only.
  return std::max<std::int64_t>(0, conn.total_changes() - before);
}

void seed_recipe_metadata(LedgerConnection& conn) {
  if (setting_value(conn, "recipe_collections_seed_version") != RECIPE_COLLECTIONS_SEED_VERSION) {
    auto rows = _load_seed_rows(COLLECTIONS_FILE);
    // Without rows the version is left unstored, so a file that turns up later is still merged by
    // a following call.
    if (!rows->empty()) {
      conn.execute_many(COLLECTIONS_UPSERT_SQL, *rows);
      store_version(conn, "recipe_collections_seed_version", RECIPE_COLLECTIONS_SEED_VERSION);
    }
  }

  bool price_seeded = false;
  if (setting_value(conn, "recipe_price_seed_version") != RECIPE_PRICE_SEED_VERSION) {
    auto rows = _load_seed_rows(PRICES_FILE);
    if (!rows->empty()) {
      conn.execute_many(PRICE_UPSERT_SQL, *rows);
      store_version(conn, "recipe_price_seed_version", RECIPE_PRICE_SEED_VERSION);
      // Forces the supplement step below, even if its own version is current, because the base
      // merge may have added pairs whose price is not positive.
      price_seeded = true;
    }
  }

  std::optional<std::string> supplement_version = setting_value(conn, "recipe_supplement_version");
  auto supplements = _load_seed_rows(SUPPLEMENT_FILE);
  const bool current = supplement_version == RECIPE_SUPPLEMENT_VERSION;
  bool incomplete = false;
  // The probe costs one look-up per pair, so it runs only when nothing else has already decided
  // that the supplements must be applied.
  if (!supplements->empty() && !price_seeded && current) {
    incomplete = supplements_incomplete(conn, *supplements);
  }
  if (price_seeded || !current || incomplete) {
    apply_supplement_prices(conn);
    // Stored even when the supplement file is missing or empty, unlike the two versions above. If
    // one of three pairs has lost its price under a current version, the upsert fills that one and
    // leaves the other two.
    store_version(conn, "recipe_supplement_version", RECIPE_SUPPLEMENT_VERSION);
  }
}

bool _seed_work_pending(LedgerConnection& conn, const std::optional<std::string>& collections_version,
                        const std::optional<std::string>& price_version,
                        const std::optional<std::string>& supplement_version) {
  // The version is compared first, so a current one avoids loading the file. An outdated version
  // with no rows is not pending, since seeding would skip it.
  if (collections_version != RECIPE_COLLECTIONS_SEED_VERSION && !_load_seed_rows(COLLECTIONS_FILE)->empty()) {
    return true;
  }
  if (price_version != RECIPE_PRICE_SEED_VERSION && !_load_seed_rows(PRICES_FILE)->empty()) return true;
  // No row check here: seeding stores this version whether or not the file has rows.
  if (supplement_version != RECIPE_SUPPLEMENT_VERSION) return true;
  auto supplements = _load_seed_rows(SUPPLEMENT_FILE);
  return !supplements->empty() && supplements_incomplete(conn, *supplements);
}

// The counts come from fully loaded rows, so the first call may parse all three files and throws
// whatever the loader throws; later calls find the loaded rows in the cache.
common::Json get_seed_expected_counts() {
  common::Json counts = common::Json::object();
  counts["collections"] = _load_seed_rows(COLLECTIONS_FILE)->size();
  counts["base_prices"] = _load_seed_rows(PRICES_FILE)->size();
  counts["supplement"] = _load_seed_rows(SUPPLEMENT_FILE)->size();
  return counts;
}

}  // namespace db

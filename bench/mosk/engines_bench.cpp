// Mosk against two anchors on the same disk in the same run: LMDB with its default synchronous
// commits and SQLite in WAL mode with synchronous=FULL. The workload is the blob store's inline
// tables: 32-byte random keys with 64-byte values. Every write transaction is durable in all three.
//
// usage: bench_mosk_engines DIR [ENTRIES [ENGINE]]   (DIR on the file system to measure; emptied of our
// files). ENGINE runs only that engine (Mosk, LMDB or SQLite), for profiling; the table then needs all three.

#include <lmdb.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "mosk/database.h"
#include "mosk/file_backend.h"
#include "mosk/tree_store/btree.h"
#include "mosk/tree_store/btree_mut.h"
#include "mosk/tree_store/range_iter.h"
#include "mosk/tree_store/table_tree.h"
#include "support/mosk/database_fixture.h"

namespace {

using Key = std::array<std::uint8_t, 32>;
using Value = std::array<std::uint8_t, 64>;
using Clock = std::chrono::steady_clock;

// The bulk load commits this many entries per transaction. The table's row label spells out 1000
// as text, so change both together.
constexpr std::size_t kBatch = 1000;
// Must stay at least 1: the killed child in run() writes the first of these keys.
constexpr std::size_t kSingles = 10000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_mosk_engines: %s\n", what.c_str());
  std::exit(1);
}

// Each 32-byte key is four consecutive 64-bit draws. std::mt19937_64 has a fixed algorithm, so a
// given seed and count yield the same keys on every run with the same byte order.
std::vector<Key> random_keys(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Key> keys(n);
  for (auto& k : keys) {
    for (std::size_t i = 0; i < k.size(); i += 8) {
      const std::uint64_t x = rng();
      std::memcpy(k.data() + i, &x, 8);
    }
  }
  return keys;
}

// Values are computed from the key, so no second array has to be kept. Byte i is k[i % 32] ^ i:
// byte 0 is k[0] itself and byte 32 is k[0] ^ 32, so the two halves differ.
Value value_for(const Key& k) {
  Value v;
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(k[i % 32] ^ i);
  return v;
}

// One engine as the workload sees it.
class Engine {
 public:
  virtual ~Engine() = default;
  // Called several times on one object: on an empty directory entry, in the forked child, and
  // again on the file the child left behind. It must therefore create what is missing and accept
  // what exists.
  virtual void open() = 0;
  // Has to give up every handle, since run() forks right after it and later calls open() again on
  // the same object.
  virtual void close() = 0;
  // One durable transaction.
  virtual void put(const std::vector<Key>& keys, std::size_t from, std::size_t count) = 0;
  // Looks every key up in one read transaction; the number found.
  virtual std::size_t get_all(const std::vector<Key>& keys) = 0;
  // Reads every entry in key order; the number read.
  virtual std::size_t scan() = 0;
};

// ---- Mosk ---------------------------------------------------------------------------------------

class MoskEngine final : public Engine {
 public:
  explicit MoskEngine(std::string path) : path_(std::move(path)) {}
  // The steps depend on each other: the descriptor is locked, the lock yields the backend, and the
  // database takes the backend over. db_ is assigned only after all of them succeeded, as any
  // failure ends the process.
  void open() override {
    auto fd = mosk::open_database_file(path_);
    if (!fd) die("mosk open: " + fd.error().message());
    auto backend = mosk::lock_database_file(*fd, false);
    if (!backend) die("mosk lock: " + backend.error().message());
    auto db = mosk::open_database(std::move(*backend), true, 4096, std::nullopt, 1ULL << 30);
    if (!db) die("mosk open: " + db.error().message());
    db_ = std::move(*db);
  }
  void close() override { db_.reset(); }
  void put(const std::vector<Key>& keys, std::size_t from, std::size_t count) override {
    using namespace mosk::tree_store;
    auto txn = db_->begin_write();
    if (!txn) die("mosk begin: " + txn.error().message());
    WriteTransaction& w = **txn;
    w.mark_dirty();
    w.with_user_tables([&](TableTree& cat) {
      auto def = cat.get_or_create_table(kName, definition());
      if (!def) die("mosk table: " + def.error().message());
      BtreeMut table(def->root, kSpec, w.page_manager(), w.user_state());
      // Starts from the stored count because each put() adds to the same table; the tree itself is
      // updated apart from this number.
      std::uint64_t length = def->table_length;
      for (std::size_t i = from; i < from + count; ++i) {
        const Value v = value_for(keys[i]);
        auto old = table.insert(keys[i], v);
        if (!old) die("mosk insert: " + old.error().message());
        // insert reports the previous value, if there was one, and only a new key raises the
        // count. When the child in run() writes singles[0] a second time, the length stays as it
        // was.
        if (!*old) ++length;
      }
      // The root is read after the loop because inserts can replace it. Root and length are handed
      // to the catalog together, inside the same transaction as the inserts.
      cat.stage_update(kName, table.root(), length);
    });
    if (auto r = support::mosk::commit_durably(w); !r) die("mosk commit: " + r.error().message());
  }
  std::size_t get_all(const std::vector<Key>& keys) override {
    using namespace mosk::tree_store;
    auto txn = db_->begin_read();
    if (!txn) die("mosk read: " + txn.error().message());
    auto def = txn->get_table(kName, TableKind::Table);
    if (!def || !*def) die("mosk: no table");
    auto tree = Btree::make((**def).root, page_store::PageHint::Clean, txn->guard(), *txn->page_manager(), kSpec);
    if (!tree) die("mosk tree: " + tree.error().message());
    std::size_t found = 0;
    for (const auto& k : keys) {
      auto v = tree->get(k);
      if (!v) die("mosk get: " + v.error().message());
      // An absent key or a value of the wrong size is not an error here; it only leaves the total
      // short, which run() then treats as fatal.
      if (*v && (*v)->value().size() == 64) ++found;
    }
    return found;
  }
  std::size_t scan() override {
    using namespace mosk::tree_store;
    auto txn = db_->begin_read();
    if (!txn) die("mosk read: " + txn.error().message());
    auto def = txn->get_table(kName, TableKind::Table);
    if (!def || !*def) die("mosk: no table");
    // The root is dereferenced without a check, so the table must hold at least one entry. run()
    // ensures this by loading before it scans.
    auto it = RangeIter::make(*txn->page_manager(), (**def).root->page_number, kSpec, page_store::PageHint::Clean,
                              Bound::unbounded(), Bound::unbounded());
    if (!it) die("mosk range: " + it.error().message());
    std::size_t n = 0;
    std::uint64_t sum = 0;
    for (;;) {
      auto e = it->next_entry();
      if (!e) die("mosk scan: " + e.error().message());
      if (!*e) break;
      sum += (*e)->value()[0];
      ++n;
    }
    // Letting the sum decide an output keeps the compiler from dropping the reads of the value
    // bytes, so the scan really touches each value.
    if (sum == 1) std::puts("");
    return n;
  }

 private:
  static constexpr char kName[] = "inline-data-0";
  // The key width of 32 must agree with fixed_key_width in definition() and with the size of Key.
  static constexpr mosk::tree_store::TreeSpec kSpec{32, std::nullopt, mosk::tree_store::bytewise_order};
  static mosk::tree_store::TableDefinition definition() {
    mosk::tree_store::TableDefinition d;
    d.fixed_key_width = 32;
    d.key_type = mosk::tree_store::StoredTypeName::make("Hash");
    d.value_type = mosk::tree_store::StoredTypeName::bytes_type();
    return d;
  }
  std::string path_;
  std::unique_ptr<mosk::Database> db_;
};

// ---- LMDB ---------------------------------------------------------------------------------------

void check_mdb(int rc, const char* what) {
  // Exits on any failure, so callers need no cleanup path for open transactions or cursors.
  if (rc != MDB_SUCCESS) die(std::string("lmdb ") + what + ": " + mdb_strerror(rc));
}

class LmdbEngine final : public Engine {
 public:
  explicit LmdbEngine(std::string path) : path_(std::move(path)) {}
  void open() override {
    check_mdb(mdb_env_create(&env_), "env");
    // The map size is LMDB's upper limit for the whole database and must be set before the
    // environment is opened. Its small default would make a large load fail with a full map; 8ULL
    // << 30 is 8 GiB.
    check_mdb(mdb_env_set_mapsize(env_, 8ULL << 30), "mapsize");
    // With MDB_NOSUBDIR the path names the data file itself, and LMDB puts its lock file beside it
    // with "-lock" appended. main() lists both for removal.
    check_mdb(mdb_env_open(env_, path_.c_str(), MDB_NOSUBDIR, 0644), "open");
    MDB_txn* txn;
    check_mdb(mdb_txn_begin(env_, nullptr, 0, &txn), "begin");
    // A null name selects the unnamed main database, so no limit on named databases has to be set.
    // The handle outlives this transaction only because the transaction is committed.
    check_mdb(mdb_dbi_open(txn, nullptr, 0, &dbi_), "dbi");
    check_mdb(mdb_txn_commit(txn), "commit");
  }
  // Clearing env_ makes a second call harmless and lets open() create a fresh environment.
  void close() override {
    if (env_) mdb_env_close(env_);
    env_ = nullptr;
  }
  void put(const std::vector<Key>& keys, std::size_t from, std::size_t count) override {
    MDB_txn* txn;
    check_mdb(mdb_txn_begin(env_, nullptr, 0, &txn), "begin");
    for (std::size_t i = from; i < from + count; ++i) {
      Value v = value_for(keys[i]);
      // MDB_val has no const form, hence the cast; mdb_put does not write through the key. It
      // copies the value before returning, so v may be local to the iteration.
      MDB_val k{32, const_cast<std::uint8_t*>(keys[i].data())};
      MDB_val d{64, v.data()};
      check_mdb(mdb_put(txn, dbi_, &k, &d, 0), "put");
    }
    check_mdb(mdb_txn_commit(txn), "commit");
  }
  std::size_t get_all(const std::vector<Key>& keys) override {
    MDB_txn* txn;
    check_mdb(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), "begin");
    std::size_t found = 0;
    for (const auto& key : keys) {
      MDB_val k{32, const_cast<std::uint8_t*>(key.data())};
      MDB_val d;
      if (mdb_get(txn, dbi_, &k, &d) == MDB_SUCCESS && d.mv_size == 64) ++found;
    }
    // A read transaction has nothing to commit, so aborting is the normal way to end it and
    // release its snapshot.
    mdb_txn_abort(txn);
    return found;
  }
  std::size_t scan() override {
    MDB_txn* txn;
    check_mdb(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), "begin");
    MDB_cursor* c;
    check_mdb(mdb_cursor_open(txn, dbi_, &c), "cursor");
    MDB_val k, d;
    std::size_t n = 0;
    std::uint64_t sum = 0;
    // Ends at MDB_NOTFOUND after the last key. Another error code would end the loop too, and
    // would show up in run() as a short count.
    for (int rc = mdb_cursor_get(c, &k, &d, MDB_FIRST); rc == MDB_SUCCESS; rc = mdb_cursor_get(c, &k, &d, MDB_NEXT)) {
      sum += static_cast<const std::uint8_t*>(d.mv_data)[0];
      ++n;
    }
    if (sum == 1) std::puts("");
    // Cursors of a read-only transaction are not freed when it ends, so this one is closed
    // explicitly, before the transaction.
    mdb_cursor_close(c);
    mdb_txn_abort(txn);
    return n;
  }

 private:
  std::string path_;
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
};

// ---- SQLite -------------------------------------------------------------------------------------

class SqliteEngine final : public Engine {
 public:
  explicit SqliteEngine(std::string path) : path_(std::move(path)) {}
  void open() override {
    if (sqlite3_open(path_.c_str(), &db_) != SQLITE_OK) die("sqlite open");
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    // WITHOUT ROWID keeps the rows in the primary key's own B-tree. Lookups and the ordered scan
    // then use one tree instead of an index plus a table.
    exec("CREATE TABLE IF NOT EXISTS kv (k BLOB PRIMARY KEY, v BLOB NOT NULL) WITHOUT ROWID");
    // Statements can be prepared only once the table exists, so they follow the CREATE.
    prepare(&insert_, "INSERT OR REPLACE INTO kv (k, v) VALUES (?1, ?2)");
    prepare(&select_, "SELECT v FROM kv WHERE k = ?1");
    prepare(&scan_, "SELECT k, v FROM kv ORDER BY k");
  }
  void close() override {
    // Statements go first, because sqlite3_close refuses to close a connection that still has
    // unfinalized ones. Finalizing a null pointer does nothing, so closing twice is fine.
    for (sqlite3_stmt* s : {insert_, select_, scan_}) sqlite3_finalize(s);
    insert_ = select_ = scan_ = nullptr;
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
  }
  void put(const std::vector<Key>& keys, std::size_t from, std::size_t count) override {
    exec("BEGIN");
    for (std::size_t i = from; i < from + count; ++i) {
      Value v = value_for(keys[i]);
      sqlite3_bind_blob(insert_, 1, keys[i].data(), 32, SQLITE_STATIC);
      // SQLite copies the value because v dies at the end of the iteration while the binding
      // survives the reset. The key lives in the caller's vector, so its pointer can be bound as
      // it is.
      sqlite3_bind_blob(insert_, 2, v.data(), 64, SQLITE_TRANSIENT);
      if (sqlite3_step(insert_) != SQLITE_DONE) die(std::string("sqlite insert: ") + sqlite3_errmsg(db_));
      // A stepped statement must be reset before new values can be bound to it.
      sqlite3_reset(insert_);
    }
    exec("COMMIT");
  }
  std::size_t get_all(const std::vector<Key>& keys) override {
    // Without an explicit transaction each SELECT would open and close a read transaction of its
    // own, which would be timed as part of the lookup.
    exec("BEGIN");
    std::size_t found = 0;
    for (const auto& k : keys) {
      sqlite3_bind_blob(select_, 1, k.data(), 32, SQLITE_STATIC);
      if (sqlite3_step(select_) == SQLITE_ROW && sqlite3_column_bytes(select_, 0) == 64) ++found;
      sqlite3_reset(select_);
    }
    exec("COMMIT");
    return found;
  }
  std::size_t scan() override {
    std::size_t n = 0;
    std::uint64_t sum = 0;
    while (sqlite3_step(scan_) == SQLITE_ROW) {
      sum += static_cast<const std::uint8_t*>(sqlite3_column_blob(scan_, 1))[0];
      ++n;
    }
    // Ends the read transaction the scan holds and rewinds the statement for its next use.
    sqlite3_reset(scan_);
    if (sum == 1) std::puts("");
    return n;
  }

 private:
  void exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      die(std::string("sqlite ") + sql + ": " + (err ? err : "?"));
    }
  }
  void prepare(sqlite3_stmt** s, const char* sql) {
    if (sqlite3_prepare_v2(db_, sql, -1, s, nullptr) != SQLITE_OK) die(std::string("sqlite prepare: ") + sql);
  }
  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
  sqlite3_stmt* scan_ = nullptr;
};

// ---- Workload -----------------------------------------------------------------------------------

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// All fields start at zero, which is what a skipped engine shows in the table.
struct Figures {
  double load_per_s = 0;     // entries per second
  double lookup_per_s = 0;   // lookups per second
  double scan_per_s = 0;     // entries per second
  double single_per_s = 0;   // durable single-entry transactions per second
  double reopen_s = 0;       // open after a kill, seconds
};

// The order of the phases matters. Lookups and scan expect exactly the loaded keys, so the
// single-entry transactions, which add more, come after them. Counts are checked outside the timed
// spans, and a mismatch ends the program.
Figures run(Engine& engine, const std::vector<Key>& keys, const std::vector<Key>& singles) {
  Figures f;
  engine.open();
  auto t = Clock::now();
  // The last batch takes what is left: 2500 keys are written as 1000, 1000 and 500.
  for (std::size_t i = 0; i < keys.size(); i += kBatch) engine.put(keys, i, std::min(kBatch, keys.size() - i));
  f.load_per_s = static_cast<double>(keys.size()) / seconds_since(t);

  // Lookups run in an order unrelated to the insertion order. The fixed seed gives each engine the
  // same order, and the shuffle is done before the clock starts.
  std::vector<Key> shuffled = keys;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937_64(3));
  t = Clock::now();
  const std::size_t found = engine.get_all(shuffled);
  f.lookup_per_s = static_cast<double>(keys.size()) / seconds_since(t);
  if (found != keys.size()) die("lookups found " + std::to_string(found) + " of " + std::to_string(keys.size()));

  t = Clock::now();
  const std::size_t scanned = engine.scan();
  f.scan_per_s = static_cast<double>(scanned) / seconds_since(t);
  if (scanned != keys.size()) die("scan read " + std::to_string(scanned));

  t = Clock::now();
  for (std::size_t i = 0; i < singles.size(); ++i) engine.put(singles, i, 1);
  f.single_per_s = static_cast<double>(singles.size()) / seconds_since(t);
  // Closed before the fork so that the child inherits no open database; LMDB environments and
  // SQLite connections must not be carried across one.
  engine.close();

  // A process that opens, commits once and dies without closing; then the timed open.
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    // singles[0] is already stored, so the child rewrites the same pair and the contents do not
    // change. SIGKILL cannot be caught, so no destructor or close runs and the files stay as the
    // commit left them.
    engine.open();
    engine.put(singles, 0, 1);
    ::raise(SIGKILL);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // If open or put fails in the child, die() exits normally instead of by a signal, and the parent
  // stops here rather than timing a clean open.
  if (!WIFSIGNALED(status)) die("the killed writer exited instead");
  t = Clock::now();
  engine.open();
  // Needs at least one key, so ENTRIES must be 1 or more.
  std::vector<Key> one(keys.begin(), keys.begin() + 1);
  // The lookup is inside the timed span, so work an engine puts off until its first read is
  // counted as well.
  if (engine.get_all(one) != 1) die("after the kill the first key is missing");
  f.reopen_s = seconds_since(t);
  engine.close();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: bench_mosk_engines DIR [ENTRIES]");
  const std::filesystem::path dir = argv[1];
  const std::size_t n = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
  std::filesystem::create_directories(dir);
  const auto keys = random_keys(n, 1);
  // A different seed gives keys that are, for all practical purposes, absent from the bulk load,
  // so these transactions insert rather than overwrite.
  const auto singles = random_keys(kSingles, 2);

  struct Named {
    const char* name;
    std::unique_ptr<Engine> engine;
    std::vector<std::filesystem::path> files;
  };
  // The order is fixed: the table below reads Mosk, LMDB and SQLite as figures 0, 1 and 2.
  std::vector<Named> engines;
  engines.push_back({"Mosk", std::make_unique<MoskEngine>((dir / "bench.mosk").string()), {dir / "bench.mosk"}});
  engines.push_back({"LMDB", std::make_unique<LmdbEngine>((dir / "bench.lmdb").string()),
                     {dir / "bench.lmdb", dir / "bench.lmdb-lock"}});
  engines.push_back({"SQLite", std::make_unique<SqliteEngine>((dir / "bench.sqlite").string()),
                     {dir / "bench.sqlite", dir / "bench.sqlite-wal", dir / "bench.sqlite-shm"}});
  std::vector<Figures> figures;
  const std::string only = argc > 3 ? argv[3] : "";
  for (auto& e : engines) {
    if (!only.empty() && only != e.name) {
      // The placeholder keeps the indexes in step with the engines. Ratios that involve a skipped
      // engine come out as zero, infinity or NaN and mean nothing.
      figures.emplace_back();
      continue;
    }
    // Each run starts from an empty store. Removing a file that does not exist is not an error, so
    // side files may be absent.
    for (const auto& f : e.files) std::filesystem::remove(f);
    std::fprintf(stderr, "running %s...\n", e.name);
    figures.push_back(run(*e.engine, keys, singles));
    for (const auto& f : e.files) std::filesystem::remove(f);
  }

  struct Row {
    const char* what;
    const char* unit;
    // A pointer to member lets one loop print the same figure for all three engines.
    double Figures::*field;
    bool higher_is_better;
  };
  const Row rows[] = {
      {"bulk load (txns of 1000)", "entries/s", &Figures::load_per_s, true},
      {"random point lookups", "lookups/s", &Figures::lookup_per_s, true},
      {"full range scan", "entries/s", &Figures::scan_per_s, true},
      {"single-entry durable txns", "txns/s", &Figures::single_per_s, true},
      {"open after kill", "s", &Figures::reopen_s, false},
  };
  std::printf("%zu entries, 32-byte keys, 64-byte values\n", n);
  std::printf("%-28s %-10s %12s %12s %12s %11s %11s %11s\n", "figure", "unit", "Mosk", "LMDB", "SQLite", "Mosk/LMDB",
              "Mosk/SQLite", "Mosk/best");
  for (const Row& r : rows) {
    const double m = figures[0].*r.field, l = figures[1].*r.field, s = figures[2].*r.field;
    // Ratios are Mosk's speed over an anchor's: above 1 means Mosk is faster.
    auto speed = [&](double anchor) { return r.higher_is_better ? m / anchor : anchor / m; };
    // The last column compares with the faster anchor, which gives the smaller ratio: 1.5 against
    // LMDB and 0.8 against SQLite prints 0.8. For the reopen time the division is turned round, so
    // 2 s against an anchor's 4 s gives 2.
    std::printf("%-28s %-10s %12.4g %12.4g %12.4g %11.3g %11.3g %11.3g\n", r.what, r.unit, m, l, s, speed(l), speed(s),
                std::min(speed(l), speed(s)));
  }
  return 0;
}

/*
 * Checks how opening the actor treats the four metadata tables: a fresh file gets them with exact
 * stored definitions, an existing set is left unchanged, and a differing or incomplete set is
 * refused. The actor is opened but never run, since the table checks happen while it starts. Tests
 * plant definitions through the engine beforehand and read them back through the same engine
 * afterwards, which also shows that a refused open wrote nothing over them.
 */
#include "corvane_blobs/store/fs/meta/tables.h"

#include <gtest/gtest.h>

#include "meta_fixture.h"

namespace corvane_blobs::store::fs::meta {
namespace {

using mosk::tree_store::StoredTypeName;
using mosk::tree_store::TableDefinition;
using mosk::tree_store::TableKind;
using testing::Engine;
using testing::StoreDir;
using testing::TestMetaStore;

// The engine is returned beside the result so that a test can inspect the database even when the
// open was refused.
struct Opened {
  std::shared_ptr<Engine> engine;
  platform::error::Result<MetaActor, ActorError> actor;
};

// Passing an engine opens the same database again without locking its file a second time; without
// one, a new engine is made on the directory's file. The command sender is dropped on return,
// which is fine as no command is ever sent.
Opened open_actor(const StoreDir& dir, OpenFileRegistry& registry, std::shared_ptr<Engine> engine = nullptr) {
  if (!engine) engine = Engine::create(dir.db());
  auto [db, rx] = meta_channel();
  auto ds = std::make_shared<DeleteSet>(dir.paths(), real_file_system(), registry);
  auto actor = start_meta_actor(std::make_unique<TestMetaStore>(engine), std::move(rx), ds, {});
  return {engine, std::move(actor)};
}

TableDefinition stored_definition(Engine& engine, const std::string& name) {
  auto txn = mosk::tree_store::begin_read_transaction(engine.pages, engine.tracker);
  EXPECT_TRUE(txn);
  auto def = txn->get_table(name, TableKind::Table);
  EXPECT_TRUE(def && *def) << name;
  return **def;
}

// The end of a definition record: the key type-name record's length, the key's and the value's records.
std::vector<std::uint8_t> type_name_tail(const std::string& key, std::uint8_t key_class, const std::string& value,
                                         std::uint8_t value_class) {
  // For the key "Tag" the record length is 3 + 1 = 4, the extra byte being the class, so the
  // output starts 4, 0, 0, 0, then the class, then the name. The value's record has no length
  // before it because it runs to the end.
  std::vector<std::uint8_t> out;
  const auto len = static_cast<std::uint32_t>(key.size() + 1);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  out.push_back(key_class);
  out.insert(out.end(), key.begin(), key.end());
  out.push_back(value_class);
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

TEST(MetaTables, AFreshDatabaseHoldsTheFourDefinitionsWithTheirStoredTypeNames) {
  StoreDir dir;
  OpenFileRegistry registry;
  auto opened = open_actor(dir, registry);
  ASSERT_TRUE(opened.actor) << opened.actor.error().message();

  struct Case {
    std::string name;
    // An empty width stands for entries of variable length, such as tag names or inline bytes.
    std::optional<std::uint32_t> key_width, value_width;
    std::vector<std::uint8_t> tail;
  };
  // The class byte is 1 for "&[u8]" and 2 for the other type names; it is part of the stored
  // record, so a change there makes existing files differ.
  const Case cases[] = {
      {"blobs-0", 32, std::nullopt, type_name_tail("corvane_blobs::Hash", 2, "EntryState", 2)},
      {"tags-0", std::nullopt, 33, type_name_tail("Tag", 2, "corvane_blobs::HashAndFormat", 2)},
      {"inline-data-0", 32, std::nullopt, type_name_tail("corvane_blobs::Hash", 2, "&[u8]", 1)},
      {"inline-outboard-0", 32, std::nullopt, type_name_tail("corvane_blobs::Hash", 2, "&[u8]", 1)},
  };
  for (const auto& c : cases) {
    auto def = stored_definition(*opened.engine, c.name);
    EXPECT_EQ(def.kind, TableKind::Table) << c.name;
    EXPECT_EQ(def.table_length, 0u) << c.name;
    EXPECT_FALSE(def.root) << c.name;
    EXPECT_EQ(def.fixed_key_width, c.key_width) << c.name;
    EXPECT_EQ(def.fixed_value_width, c.value_width) << c.name;
    EXPECT_EQ(def.key_alignment, 1u) << c.name;
    EXPECT_EQ(def.value_alignment, 1u) << c.name;
    auto bytes = def.encode();
    // The type names start at offset 60. The size check comes first because the slice below would
    // otherwise run past the end of a short record.
    ASSERT_GE(bytes.size(), 60 + c.tail.size());
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 60, bytes.end()), c.tail) << c.name;
  }
  const auto commits = opened.engine->commits.load();
  // Opening again finds every table and changes none.
  std::vector<TableDefinition> before;
  for (const auto& c : cases) before.push_back(stored_definition(*opened.engine, c.name));
  // Overwriting the result destroys the first actor, and with it its store, before the second one
  // starts on the same engine.
  opened.actor = platform::error::unexpected(ActorError::inconsistent("dropped"));
  auto again = open_actor(dir, registry, opened.engine);
  ASSERT_TRUE(again.actor) << again.actor.error().message();
  // Opening commits once even when the tables are already there, which is why the fixture of the
  // actor tests takes its baseline after the start.
  EXPECT_EQ(opened.engine->commits.load(), commits + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The whole definition is compared, including length and root, so an open that recreated a
    // table differently would show.
    EXPECT_EQ(stored_definition(*opened.engine, cases[i].name), before[i]) << cases[i].name;
  }
}

TEST(MetaTables, AStoredDefinitionThatDiffersRefusesTheOpenAndIsLeftAsItWas) {
  struct Case {
    const char* what;
    std::string table;
    TableDefinition stored;
    std::string error;
  };
  // Sets just the types and widths; the remaining fields keep their defaults, so each case differs
  // from the expected definition in the part it names.
  auto def = [](std::string key, std::optional<std::uint32_t> kw, StoredTypeName value,
                std::optional<std::uint32_t> vw) {
    TableDefinition d;
    d.key_type = StoredTypeName::make(std::move(key));
    d.fixed_key_width = kw;
    d.value_type = std::move(value);
    d.fixed_value_width = vw;
    return d;
  };
  // Has the right key and value types and is wrong in its kind alone.
  auto multimap = def("corvane_blobs::Hash", 32, StoredTypeName::make("EntryState"), std::nullopt);
  multimap.kind = TableKind::Multimap;
  // In the "classification" case the error prints the very type names that are expected: the
  // stored "&[u8]" differs only in its class, which the message does not show.
  const Case cases[] = {
      {"other value type", "blobs-0", def("corvane_blobs::Hash", 32, StoredTypeName::make("Other"), std::nullopt),
       "table error: blobs-0 is of type Table<corvane_blobs::Hash, Other>"},
      {"key width", "blobs-0", def("corvane_blobs::Hash", 16, StoredTypeName::make("EntryState"), std::nullopt),
       "table error: Current definition of corvane_blobs::Hash does not match stored definition (width=Some(16), "
       "alignment=1)"},
      {"fixed tag width", "tags-0", def("Tag", 8, StoredTypeName::make("corvane_blobs::HashAndFormat"), 33),
       "table error: Current definition of Tag does not match stored definition (width=Some(8), alignment=1)"},
      {"classification", "inline-data-0",
       def("corvane_blobs::Hash", 32, StoredTypeName::make("&[u8]"), std::nullopt),
       "table error: inline-data-0 is of type Table<corvane_blobs::Hash, &[u8]>"},
      {"multimap", "blobs-0", multimap, "table error: blobs-0 is a multimap table"},
  };
  for (const auto& c : cases) {
    StoreDir dir;
    OpenFileRegistry registry;
    auto engine = Engine::create(dir.db());
    {
      // Plants the definition through the engine directly, before the code under test has seen the
      // file.
      auto txn = mosk::tree_store::begin_write_transaction(engine->pages, engine->tracker);
      ASSERT_TRUE(txn);
      auto created = (*txn)->with_user_tables(
          [&](mosk::tree_store::TableTree& cat) { return cat.get_or_create_table(c.table, c.stored); });
      ASSERT_TRUE(created) << c.what;
      // Must be committed, because the open starts its own transaction and would not find the
      // table otherwise.
      ASSERT_TRUE(TestMetaStore(engine).commit(std::move(*txn)));
    }
    auto opened = open_actor(dir, registry, engine);
    ASSERT_FALSE(opened.actor) << c.what;
    EXPECT_EQ(opened.actor.error().kind(), ActorErrorKind::Table) << c.what;
    EXPECT_EQ(opened.actor.error().message(), c.error) << c.what;
    // A refused open still has to close the store it was given.
    EXPECT_TRUE(engine->closed) << c.what;
    auto txn = mosk::tree_store::begin_read_transaction(engine->pages, engine->tracker);
    // Looked up by its stored kind, since the planted table may be a multimap.
    auto still = txn->get_table(c.table, c.stored.kind);
    ASSERT_TRUE(still && *still) << c.what;
    EXPECT_EQ(**still, c.stored) << c.what;
  }
}

// A database that holds some of the four tables but not all (one renamed, say) is damage: the open is
// refused naming the missing one, and no empty table takes its place.
TEST(MetaTables, SomeTablesWithoutTheOthersAreRefusedAndNoneIsMadeInTheMissingOnesPlace) {
  struct Case {
    std::string renamed;  // its definition is stored under another name
    std::string error;
  };
  const Case cases[] = {
      {"inline-data-0", "table error: DB corrupted: the blob store's table 'inline-data-0' is missing while its other tables are there"},
      {"blobs-0", "table error: DB corrupted: the blob store's table 'blobs-0' is missing while its other tables are there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.renamed);
    StoreDir dir;
    OpenFileRegistry registry;
    auto engine = Engine::create(dir.db());
    {
      auto txn = mosk::tree_store::begin_write_transaction(engine->pages, engine->tracker);
      ASSERT_TRUE(txn);
      for (const ExpectedTable& t : kMetaTables) {
        // All four definitions are stored, one under a changed name such as "blobs-0!", so a
        // lookup by the expected names finds three and misses one.
        const std::string name = std::string(t.name) == c.renamed ? std::string(t.name) + "!" : std::string(t.name);
        auto created = (*txn)->with_user_tables(
            [&](mosk::tree_store::TableTree& cat) { return cat.get_or_create_table(name, table_definition(t)); });
        ASSERT_TRUE(created);
      }
      ASSERT_TRUE(TestMetaStore(engine).commit(std::move(*txn)));
    }
    auto opened = open_actor(dir, registry, engine);
    ASSERT_FALSE(opened.actor);
    EXPECT_EQ(opened.actor.error().kind(), ActorErrorKind::Table);
    EXPECT_EQ(opened.actor.error().message(), c.error);
    auto txn = mosk::tree_store::begin_read_transaction(engine->pages, engine->tracker);
    ASSERT_TRUE(txn);
    // The lookup itself must succeed and come back empty: an error here would not prove that the
    // table is absent.
    auto made = txn->get_table(c.renamed, TableKind::Table);
    ASSERT_TRUE(made);
    EXPECT_FALSE(*made) << "an empty table was made in the missing one's place";
  }
}

TEST(MetaTables, ReadingADatabaseWithoutTheTablesNamesTheMissingOne) {
  StoreDir dir;
  // Only the engine is created and no actor is started, so the file is valid but holds none of the
  // tables.
  auto engine = Engine::create(dir.db());
  auto txn = mosk::tree_store::begin_read_transaction(engine->pages, engine->tracker);
  ASSERT_TRUE(txn);
  auto tables = ReadMetaTables::open(*txn);
  ASSERT_FALSE(tables);
  // Reading does not create tables as the actor's start does; it fails and names "blobs-0", though
  // all four are absent.
  EXPECT_EQ(tables.error().message(), "Table 'blobs-0' does not exist");
}

}  // namespace
}  // namespace corvane_blobs::store::fs::meta

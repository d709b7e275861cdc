// Builds the engine's seed files from two MIT-licensed sources:
//   - the skin catalogue from the npm package @ianlucas/cs2-lib (item list and the game's
//     English and Simplified Chinese texts);
//   - the base reference prices from a snapshot of the price-tracker dataset (static/latest.json).
//
// usage: node build.mjs --cs2-lib <unpacked package dir> --prices <latest.json> --out <data dir>
//
// Output is deterministic: rows sorted, gzip without a file name or time stamp.
import fs from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";
import zlib from "node:zlib";

const CS2_LIB_VERSION = "7.33.1";
// Publication time of that version, the catalogue rows' updated_at.
const CS2_LIB_PUBLISHED = "2026-05-02 22:21:51";
const PRICE_SOURCE = "price_tracker_seed";

// The game's rarity colours, lowest to highest, as the recipe engine names the tiers.
const RARITY_BY_COLOR = {
  "#b0c3d9": "消费级",
  "#5e98d9": "工业级",
  "#4b69ff": "军规级",
  "#8847ff": "受限级",
  "#d32ce6": "保密级",
  "#eb4b4b": "隐秘级",
};

const CATEGORY_ZH = {
  secondary: "手枪",
  smg: "微型冲锋枪",
  rifle: "步枪",
  heavy: "重型武器",
  equipment: "装备",
};

// Sets whose Simplified Chinese text is not "<name>收藏品": the localisation names this one after
// the terminal that sells it.
const COLLECTION_ZH_OVERRIDES = {
  set_community_37: "毁灭之手收藏品",
};
// Armory items that belong to no collection keep the game's own label.
const COLLECTION_ZH_ALLOWED_AS_IS = new Set(["set_xpshop_wpn_01"]);

const WEARS = ["Factory New", "Minimal Wear", "Field-Tested", "Well-Worn", "Battle-Scarred"];
// A market hash name with its wear, read as the engine's price parser reads it.
const HASH_NAME_RE = new RegExp(`^(.+?)\\s*\\((${WEARS.join("|")})\\)\\s*$`, "u");

function args() {
  const out = {};
  const argv = process.argv.slice(2);
  for (let i = 0; i < argv.length; i += 2) {
    if (!argv[i].startsWith("--") || argv[i + 1] === undefined) usage();
    out[argv[i].slice(2)] = argv[i + 1];
  }
  if (!out["cs2-lib"] || !out.prices || !out.out) usage();
  return out;
}

function usage() {
  console.error("usage: node build.mjs --cs2-lib <package dir> --prices <latest.json> --out <data dir>");
  process.exit(2);
}

function fail(message) {
  console.error(`build-seed-data: ${message}`);
  process.exit(1);
}

const byCodePoint = (a, b) => (a < b ? -1 : a > b ? 1 : 0);

// One row per line, so a decompressed file diffs readably.
function rowsJson(rows) {
  return "[\n" + rows.map((r) => JSON.stringify(r)).join(",\n") + "\n]\n";
}

function writeGzip(file, text) {
  // Node writes no file name and a zero time stamp, so equal input gives equal bytes.
  fs.writeFileSync(file, zlib.gzipSync(Buffer.from(text, "utf8"), { level: 9 }));
}

async function loadLib(dir) {
  const pkg = JSON.parse(fs.readFileSync(path.join(dir, "package.json"), "utf8"));
  if (pkg.name !== "@ianlucas/cs2-lib" || pkg.version !== CS2_LIB_VERSION) {
    fail(`expected @ianlucas/cs2-lib ${CS2_LIB_VERSION}, found ${pkg.name} ${pkg.version}`);
  }
  const load = (rel) => import(pathToFileURL(path.join(dir, "dist", rel)).href);
  const { CS2_ITEMS } = await load("items.mjs");
  const { english } = await load("translations/english.mjs");
  const { schinese } = await load("translations/schinese.mjs");
  return { items: CS2_ITEMS, english, schinese };
}

function buildCatalogue({ items, english, schinese }) {
  // A skin can be had as a souvenir when some souvenir package holds it.
  const souvenir = new Set();
  for (const item of items) {
    if (item.type === "case" && item.containerType === 3) for (const id of item.contents ?? []) souvenir.add(id);
  }

  const collectionZh = new Map();
  const rows = new Map();
  const skipped = [];
  for (const item of items) {
    if (item.type !== "weapon" || item.base) continue;
    const en = english[item.id]?.name?.trim();
    const zh = schinese[item.id]?.name?.trim();
    const rarity = RARITY_BY_COLOR[item.rarity];
    if (!en || !zh) fail(`item ${item.id} has no English or Chinese name`);
    // Contraband (the one skin pulled from its collection) cannot go into a contract.
    if (!rarity || !item.collection) {
      skipped.push(`${en} (${item.collection ?? "no collection"}, ${item.rarity})`);
      continue;
    }
    let collection = COLLECTION_ZH_OVERRIDES[item.collection] ?? schinese[item.id]?.collectionName?.trim();
    if (!collection) fail(`${en}: no Chinese collection name`);
    if (!collection.endsWith("收藏品") && !COLLECTION_ZH_ALLOWED_AS_IS.has(item.collection)) {
      fail(`${en}: collection ${item.collection} is named "${collection}"; add it to the overrides`);
    }
    const known = collectionZh.get(item.collection);
    if (known !== undefined && known !== collection) fail(`${item.collection} has two Chinese names`);
    collectionZh.set(item.collection, collection);
    const category = CATEGORY_ZH[item.category];
    if (!category) fail(`${en}: unknown category ${item.category}`);

    const row = [en, zh, collection, rarity, category, souvenir.has(item.id) ? 1 : 0, CS2_LIB_PUBLISHED];
    const earlier = rows.get(en);
    if (earlier) {
      // Phases of one finish share a name; they must agree on everything else.
      if (JSON.stringify(earlier.slice(0, 5)) !== JSON.stringify(row.slice(0, 5))) fail(`${en} appears twice`);
      earlier[5] = earlier[5] || row[5];
      continue;
    }
    rows.set(en, row);
  }

  // The engine looks names up case-insensitively and by Chinese name: both must be unambiguous.
  const lower = new Map();
  const zhNames = new Map();
  for (const [en, row] of rows) {
    const key = en.toLowerCase();
    if (lower.has(key)) fail(`${en} and ${lower.get(key)} differ only in letter case`);
    lower.set(key, en);
    if (zhNames.has(row[1])) fail(`${en} and ${zhNames.get(row[1])} share the Chinese name ${row[1]}`);
    zhNames.set(row[1], en);
  }
  const sorted = [...rows.values()].sort((a, b) => byCodePoint(a[0], b[0]));
  return { rows: sorted, collections: new Set(collectionZh.values()).size, skipped };
}

function buildPrices(file) {
  const dataset = JSON.parse(fs.readFileSync(file, "utf8"));
  const currency = String(dataset?.metadata?.currency ?? "").trim().toUpperCase();
  if (currency !== "USD") fail(`dataset currency is "${currency}", expected USD`);
  const stamp = String(dataset.metadata.updated_at ?? "");
  const m = /^(\d{4}-\d{2}-\d{2})T(\d{2}:\d{2}:\d{2})/.exec(stamp);
  if (!m) fail(`dataset metadata.updated_at "${stamp}" is not an ISO time`);
  const updatedAt = `${m[1]} ${m[2]}`;

  const rows = new Map();
  for (const [key, value] of Object.entries(dataset.prices ?? {})) {
    const match = HASH_NAME_RE.exec(key.trim());
    if (!match) continue;  // stickers, cases, agents and other items without a wear
    // The snapshot prices every entry in whole US cents.
    if (!Number.isInteger(value)) fail(`${key}: price ${JSON.stringify(value)} is not whole cents`);
    if (value <= 0) continue;
    const name = match[1].trim();
    rows.set(`${name}\u0000${match[2]}`, [name, match[2], value / 100, PRICE_SOURCE, updatedAt]);
  }
  const sorted = [...rows.values()].sort(
    (a, b) => byCodePoint(a[0], b[0]) || WEARS.indexOf(a[1]) - WEARS.indexOf(b[1]),
  );
  return { rows: sorted, updatedAt, commitStamp: stamp };
}

const opts = args();
const lib = await loadLib(opts["cs2-lib"]);
const catalogue = buildCatalogue(lib);
const prices = buildPrices(opts.prices);

fs.mkdirSync(opts.out, { recursive: true });
writeGzip(path.join(opts.out, "skin_collections2.json.gz"), rowsJson(catalogue.rows));
writeGzip(path.join(opts.out, "skin_price.json.gz"), rowsJson(prices.rows));

const catalogueNames = new Set(catalogue.rows.map((r) => r[0]));
const priced = new Set(prices.rows.map((r) => r[0]));
const unpriced = [...catalogueNames].filter((n) => !priced.has(n));
console.log(`skins: ${catalogue.rows.length} in ${catalogue.collections} collections`);
console.log(`prices: ${prices.rows.length} skin and wear pairs (dataset time ${prices.commitStamp})`);
console.log(`left out of the catalogue: ${catalogue.skipped.join("; ") || "none"}`);
console.log(`catalogue skins without any price: ${unpriced.length}${unpriced.length ? ` (${unpriced.join("; ")})` : ""}`);

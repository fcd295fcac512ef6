/*
 * Keeps the service's records in SQLite, with all methods sharing one connection. Each query
 * method holds mu_ from its first statement to its last, so sequences such as count-then-insert,
 * or a write followed by changes(), are not interleaved with another thread's. Session tokens and
 * e-mailed codes are stored and looked up by their SHA-256, while rows that belong to an account
 * disappear with it through foreign-key cascades.
 */
#include "store.h"

#include "common/format.h"
#include "common/random.h"

namespace nuo::devsvc {

namespace {

// Columns hold hex; a damaged one reads as empty.
std::string unhex(std::string_view hex) {
    std::string out;
    // Whatever was decoded before the failure is dropped, so a caller gets the whole value or
    // nothing.
    if (!hexDecode(hex, out)) out.clear();
    return out;
}

// IF NOT EXISTS leaves existing tables as they are, so editing a column here does not alter a
// database file created earlier. NOCASE on email makes both the UNIQUE check and plain comparisons
// ignore ASCII case, while alpha3 compares exactly. With account_id as primary key, email_codes
// and app_settings hold at most one row per account.
constexpr char kSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
  id TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE COLLATE NOCASE,
  salt TEXT NOT NULL, hash TEXT NOT NULL, iterations INTEGER NOT NULL,
  email_2fa INTEGER NOT NULL, app_2fa INTEGER NOT NULL, totp_key TEXT NOT NULL, blocked INTEGER NOT NULL,
  balance REAL NOT NULL, subscription_type TEXT NOT NULL, expires_at TEXT NOT NULL, period INTEGER NOT NULL,
  period_type TEXT NOT NULL, is_trial INTEGER NOT NULL, auto_renewal INTEGER NOT NULL, picture TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS sessions (
  token_hash TEXT PRIMARY KEY, account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE);
CREATE TABLE IF NOT EXISTS email_codes (
  account_id TEXT PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,
  code_hash TEXT NOT NULL, expires INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS app_settings (
  account_id TEXT PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,
  pinned TEXT NOT NULL, theme TEXT NOT NULL, last_region TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS devices (
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE, device_id TEXT NOT NULL,
  PRIMARY KEY (account_id, device_id));
CREATE TABLE IF NOT EXISTS regions (
  id INTEGER PRIMARY KEY, name TEXT NOT NULL, alpha3 TEXT NOT NULL UNIQUE, icon TEXT NOT NULL,
  active INTEGER NOT NULL, link TEXT NOT NULL);
)sql";

// The order is a contract with two places: readAccount reads these by position from 0 and
// putAccount binds them from 1. For example, totp_key is column 7 when read and ?8 when written.
// Insert a new column in all three together.
constexpr char kAccountColumns[] =
    "id, email, salt, hash, iterations, email_2fa, app_2fa, totp_key, blocked, balance, subscription_type, "
    "expires_at, period, period_type, is_trial, auto_renewal, picture";

}  // namespace

Store::Store(const std::string& path) : db_(path) { db_.exec(kSchema); }

// Expects a statement that selects kAccountColumns and has just stepped onto a row; the caller
// holds mu_.
Account Store::readAccount(Statement& s) {
    Account a;
    a.id = s.text(0);
    a.email = s.text(1);
    a.password.salt = unhex(s.text(2));
    a.password.hash = unhex(s.text(3));
    a.password.iterations = static_cast<int>(s.int64(4));
    a.emailTwoFactor = s.int64(5) != 0;
    a.appTwoFactor = s.int64(6) != 0;
    a.totpKey = unhex(s.text(7));
    a.blocked = s.int64(8) != 0;
    a.balance = s.real(9);
    a.subscriptionType = s.text(10);
    a.subscriptionExpiresAt = s.text(11);
    a.period = s.int64(12);
    a.periodType = s.text(13);
    a.isTrial = s.int64(14) != 0;
    a.autoRenewal = s.int64(15) != 0;
    a.picture = s.text(16);
    return a;
}

// Replacement is a delete followed by an insert, so the old account's sessions, pending code,
// settings and devices go too, even when the id stays the same. An empty id gets a fresh UUID,
// which the caller can learn through accountByEmail.
void Store::putAccount(const Account& a) {
    std::lock_guard lock(mu_);
    {
        auto del = db_.prepare("DELETE FROM accounts WHERE email = ?1");
        del.bind(1, a.email).run();
    }
    auto s = db_.prepare(std::string("INSERT INTO accounts (") + kAccountColumns +
                         ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)");
    // Flags and the iteration count are widened with std::int64_t{...} because a bare bool or int
    // would be ambiguous between the integer and double overloads of bind.
    s.bind(1, a.id.empty() ? newUUIDv4() : a.id)
        .bind(2, a.email)
        .bind(3, toHex(a.password.salt))
        .bind(4, toHex(a.password.hash))
        .bind(5, std::int64_t{a.password.iterations})
        .bind(6, std::int64_t{a.emailTwoFactor})
        .bind(7, std::int64_t{a.appTwoFactor})
        .bind(8, toHex(a.totpKey))
        .bind(9, std::int64_t{a.blocked})
        .bind(10, a.balance)
        .bind(11, a.subscriptionType)
        .bind(12, a.subscriptionExpiresAt)
        .bind(13, a.period)
        .bind(14, a.periodType)
        .bind(15, std::int64_t{a.isTrial})
        .bind(16, std::int64_t{a.autoRenewal})
        .bind(17, a.picture)
        .run();
}

std::optional<Account> Store::accountByEmail(const std::string& email) {
    std::lock_guard lock(mu_);
    auto s = db_.prepare(std::string("SELECT ") + kAccountColumns + " FROM accounts WHERE email = ?1");
    s.bind(1, email);
    if (!s.step()) return std::nullopt;
    return readAccount(s);
}

std::optional<Account> Store::accountById(const std::string& id) {
    std::lock_guard lock(mu_);
    auto s = db_.prepare(std::string("SELECT ") + kAccountColumns + " FROM accounts WHERE id = ?1");
    s.bind(1, id);
    if (!s.step()) return std::nullopt;
    return readAccount(s);
}

// The returned token is the only copy in clear, so it cannot be recovered from the database later.
// An accountId without an account breaks the foreign key and throws SqlError.
std::string Store::createSession(const std::string& accountId) {
    const std::string token = randomHex(32);
    std::lock_guard lock(mu_);
    auto s = db_.prepare("INSERT INTO sessions (token_hash, account_id) VALUES (?1, ?2)");
    s.bind(1, sha256Hex(token)).bind(2, accountId).run();
    return token;
}

std::optional<std::string> Store::sessionAccount(const std::string& token) {
    if (token.empty()) return std::nullopt;
    std::lock_guard lock(mu_);
    auto s = db_.prepare("SELECT account_id FROM sessions WHERE token_hash = ?1");
    s.bind(1, sha256Hex(token));
    if (!s.step()) return std::nullopt;
    return s.text(0);
}

// A new code overwrites the account's previous one, which stops working at once even if it had not
// expired.
void Store::putEmailCode(const std::string& accountId, const std::string& code, std::int64_t expiresUnix) {
    std::lock_guard lock(mu_);
    auto s = db_.prepare("INSERT OR REPLACE INTO email_codes (account_id, code_hash, expires) VALUES (?1, ?2, ?3)");
    s.bind(1, accountId).bind(2, sha256Hex(code)).bind(3, expiresUnix).run();
}

// One DELETE both checks and consumes the code, so two concurrent calls cannot both succeed with
// it. A wrong guess deletes nothing and leaves the real code usable. The expiry is exclusive: with
// expires 1000, a call at 999 succeeds and one at 1000 fails.
bool Store::takeEmailCode(const std::string& accountId, const std::string& code, std::int64_t nowUnix) {
    std::lock_guard lock(mu_);
    auto s = db_.prepare("DELETE FROM email_codes WHERE account_id = ?1 AND code_hash = ?2 AND expires > ?3");
    s.bind(1, accountId).bind(2, sha256Hex(code)).bind(3, nowUnix).run();
    // The count belongs to the connection's latest write, so it has to be read before mu_ is
    // released.
    return db_.changes() > 0;
}

Settings Store::settings(const std::string& accountId) {
    std::lock_guard lock(mu_);
    auto s = db_.prepare("SELECT pinned, theme, last_region FROM app_settings WHERE account_id = ?1");
    s.bind(1, accountId);
    // An account that never saved settings gets three empty strings, the same as one that saved
    // them empty.
    if (!s.step()) return {};
    return Settings{s.text(0), s.text(1), s.text(2)};
}

// The whole row is replaced, so a caller changing one field must pass the other two with their
// current values.
void Store::saveSettings(const std::string& accountId, const Settings& v) {
    std::lock_guard lock(mu_);
    auto s = db_.prepare("INSERT OR REPLACE INTO app_settings (account_id, pinned, theme, last_region) "
                         "VALUES (?1, ?2, ?3, ?4)");
    s.bind(1, accountId).bind(2, v.pinned).bind(3, v.theme).bind(4, v.lastConnectedRegion).run();
}

// A known device passes whatever the limit is; only a new one is counted. With limit 2 and devices
// A and B stored, A returns true, while C finds 2 >= 2 and is refused without being stored.
bool Store::useDevice(const std::string& accountId, const std::string& deviceId, std::int64_t limit) {
    std::lock_guard lock(mu_);
    {
        auto known = db_.prepare("SELECT 1 FROM devices WHERE account_id = ?1 AND device_id = ?2");
        known.bind(1, accountId).bind(2, deviceId);
        if (known.step()) return true;
    }
    auto count = db_.prepare("SELECT COUNT(*) FROM devices WHERE account_id = ?1");
    count.bind(1, accountId);
    // COUNT(*) yields exactly one row even when nothing matches, so the result of step needs no
    // test.
    count.step();
    if (count.int64(0) >= limit) return false;
    auto add = db_.prepare("INSERT INTO devices (account_id, device_id) VALUES (?1, ?2)");
    add.bind(1, accountId).bind(2, deviceId).run();
    return true;
}

// SQLite treats a negative LIMIT as no limit, and 0 returns an empty list.
std::vector<Region> Store::regions(std::int64_t limit) {
    std::lock_guard lock(mu_);
    auto s = db_.prepare("SELECT id, name, alpha3, icon, active, link FROM regions ORDER BY id LIMIT ?1");
    s.bind(1, limit);
    std::vector<Region> out;
    while (s.step()) out.push_back(Region{s.int64(0), s.text(1), s.text(2), s.text(3), s.int64(4) != 0, s.text(5)});
    return out;
}

std::optional<Region> Store::region(std::int64_t id) {
    std::lock_guard lock(mu_);
    auto s = db_.prepare("SELECT id, name, alpha3, icon, active, link FROM regions WHERE id = ?1");
    s.bind(1, id);
    if (!s.step()) return std::nullopt;
    return Region{s.int64(0), s.text(1), s.text(2), s.text(3), s.int64(4) != 0, s.text(5)};
}

// The swap is one transaction: if any row fails, for instance on a repeated id or alpha3, the
// previous list is restored and the error reaches the caller. An empty vector clears the table.
void Store::replaceRegions(const std::vector<Region>& regions) {
    std::lock_guard lock(mu_);
    db_.exec("BEGIN");
    try {
        db_.exec("DELETE FROM regions");
        for (const Region& r : regions) {
            auto s = db_.prepare("INSERT INTO regions (id, name, alpha3, icon, active, link) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
            s.bind(1, r.id).bind(2, r.name).bind(3, r.alpha3).bind(4, r.icon).bind(5, std::int64_t{r.active}).bind(6, r.link);
            s.run();
        }
        db_.exec("COMMIT");
    } catch (...) {
        db_.exec("ROLLBACK");
        throw;
    }
}

bool Store::setRegionLink(const std::string& alpha3, const std::string& link) {
    std::lock_guard lock(mu_);
    // The collation is spelled out because the alpha3 column is case-sensitive: "deu" updates a
    // row stored as "DEU". A matched row counts as changed even when the link is already the same,
    // so false means no such region.
    auto s = db_.prepare("UPDATE regions SET link = ?1 WHERE alpha3 = ?2 COLLATE NOCASE");
    s.bind(1, link).bind(2, alpha3).run();
    return db_.changes() > 0;
}

}  // namespace nuo::devsvc

/*
 * A fixed list of vault method names a gate call may carry, with an exact-match test against it.
 * The list is data only: is_allowed_method scans it from start to end and stops at the first equal
 * name.
 */
#include "vault/gate_methods.h"

#include <algorithm>

namespace ostrelan {

// The size is written out here and in the header, and both must match the number of names. More
// initializers than the size fails to compile. A name added to the list must also be counted in
// both places.
const std::array<std::string_view, 114> ALLOWED_METHODS = {
    "system.ping", "system.glass", "entry.list", "entry.get", "entry.revisions", "entry.create",
    "entry.update", "entry.upsert", "entry.delete", "scope.list", "scope.resolve", "scope.set",
    "search.query", "search.similar", "search.related", "search.clusters", "ext.totp", "ext.match",
    "ext.alternates", "ext.worked", "audit.list", "audit.verify", "audit.anchor_status", "agent.create",
    "agent.list", "agent.update", "agent.delete", "agent.unlock", "backup.list", "backup.create",
    "backup.restore", "task.list", "task.report", "control.meta_apply", "control.task_apply", "repl.push",
    "telemetry.push", "alert.raise", "event.report", "audit.anchor", "recovery.store_key",
    "recovery.store_verification", "recovery.release_key", "mail.probe", "mail.test", "mail.drill",
    "content.push", "failover.promote", "corporate.push", "system.health", "failover.maintenance",
    "failover.alert", "failover.failback", "fleet.reachable", "entry.set_scopes", "entry.batch_create",
    "wl3.fetch", "wl3.lookup", "wl3.put", "auth.login_begin", "auth.login_complete", "auth.discover_begin",
    "auth.discover_complete", "auth.register_begin", "auth.register_complete", "vault.assign",
    "webauthn.credentials", "webauthn.revoke_credential", "ops.maintenance.register", "ops.incident.open",
    "ops.incident.close", "central.whois", "central.push", "telemetry.forward", "auth.tap_begin",
    "auth.tap_complete", "entry.list_deleted", "session.event", "entry.get_batch", "entry.revisions_batch",
    "vault.export", "enroll.pin", "enroll.verify", "tessary.ensure", "tessary.claim.get",
    "tessary.claim.slots", "tessary.claim.calendar", "tessary.claim.put", "tessary.claim.move",
    "tessary.claim.cancel", "tessary.claim.enroll", "tessary.claim.presence", "tessary.claim.project",
    "tessary.business.get", "tessary.business.put", "tessary.business.list", "tessary.staff.get",
    "tessary.staff.put", "tessary.staff.list", "tessary.bind", "agent.bootstrap", "vault.list", "id.mint",
    "vault.where", "vault.place", "central.log", "wl3.revoke", "world.sweep", "party.birth", "dns.shop.set",
    "dns.shop.remove", "shop.keys", "tessary.api", "tessary.view",
};

// A linear scan, so a name that is not in the list costs one comparison for each of the 114
// entries. Comparison is by length and bytes, so "System.ping" or "system.ping " does not match.
bool is_allowed_method(std::string_view method) {
  return std::find(ALLOWED_METHODS.begin(), ALLOWED_METHODS.end(), method) != ALLOWED_METHODS.end();
}

}  // namespace ostrelan

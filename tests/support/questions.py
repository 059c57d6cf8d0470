"""The fleet-wide questions as the README gives them, which the fleet
tests and the fleet benchmark both ask: each device once, with its latest
version, also where a store holds an old version's series beside the new
one (pushed series have no staleness markers).  The recorded forms are
those of fleet/ostrelin-info.rules.yml."""

CURRENT = "2025.04-ostrelin-2"
# A device's version series whose sample is as recent as its latest report.
LATEST = ("timestamp(ostrelin_bootloader_info) >= on (instance, job, device) group_left "
          "timestamp(ostrelin_bootloader_version_success)")
RAW = {
    "devices per version": f"count by (version) ({LATEST})",
    "outdated devices": (f'ostrelin_bootloader_info{{version!="{CURRENT}"}} '
                         f"and on (instance, job, device, version) ({LATEST})"),
    "failed, by reason": "sum by (reason) (ostrelin_bootloader_version_failure)",
    "devices reporting": "count(ostrelin_bootloader_version_success)",
}
RECORDED = {
    "devices per version": "version:ostrelin_bootloader_info:count",
    "outdated devices": f'sum(version:ostrelin_bootloader_info:count{{version!="{CURRENT}"}})',
    "failed, by reason": "reason:ostrelin_bootloader_version_failure:sum",
    "devices reporting": ":ostrelin_bootloader_version_success:count",
}

#!/usr/bin/python3
"""The other side of the local-network lookup's interoperability tests, on python3-zeroconf.

  mdns_zeroconf.py browse SECONDS LABEL...      browse the service until every instance LABEL
                                                resolves; one line "LABEL PORT ADDR,ADDR" each;
                                                status 1 when SECONDS pass first
  mdns_zeroconf.py announce LABEL IP PORT       announce instance LABEL at IP:PORT, print
                                                "ready", and withdraw it at the end of stdin
"""
import socket
import sys
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, Zeroconf

SERVICE = "_lorquin-own1._udp.local."


def browse(seconds, labels):
    zc = Zeroconf(ip_version=IPVersion.V4Only)
    seen = set()

    class Listener:
        def add_service(self, zc, type_, name):
            seen.add(name.lower())

        def update_service(self, zc, type_, name):
            seen.add(name.lower())

        def remove_service(self, zc, type_, name):
            pass

    browser = ServiceBrowser(zc, SERVICE, Listener())
    wanted = {f"{label}.{SERVICE}".lower(): label for label in labels}
    results = {}
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and len(results) < len(wanted):
        for name in [n for n in wanted if n in seen and n not in results]:
            info = zc.get_service_info(SERVICE, name, timeout=1000)
            if info is not None and info.parsed_addresses():
                results[name] = info
        time.sleep(0.05)
    for name, info in results.items():
        addrs = ",".join(sorted(info.parsed_addresses()))
        print(f"{wanted[name]} {info.port} {addrs}", flush=True)
    browser.cancel()
    zc.close()
    return 0 if len(results) == len(wanted) else 1


def announce(label, ip, port):
    zc = Zeroconf(ip_version=IPVersion.V4Only)
    info = ServiceInfo(SERVICE, f"{label}.{SERVICE}", addresses=[socket.inet_aton(ip)],
                       port=port, server=f"{label}.local.")
    zc.register_service(info)
    print("ready", flush=True)
    sys.stdin.read()
    zc.unregister_service(info)
    zc.close()
    return 0


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "browse":
        sys.exit(browse(float(sys.argv[2]), sys.argv[3:]))
    if len(sys.argv) == 5 and sys.argv[1] == "announce":
        sys.exit(announce(sys.argv[2], sys.argv[3], int(sys.argv[4])))
    print(__doc__, file=sys.stderr)
    sys.exit(2)

"""What a user does on the program's pages, through WebDriver: shared by the end-to-end
scenario and the run script's walk without a display. Elements are found by the texts and
data-testid marks the pages show; every wait has a time-out."""

import re

from netns_lab import CheckFailed, check, wait_until


def texts(wd, testid):
    return wd.execute("return Array.from(document.querySelectorAll("
                      "'[data-testid=\"' + arguments[0] + '\"]')).map(e => e.innerText.trim())",
                      testid)


def input_by_placeholder(wd, placeholder):
    return wd.wait_for(lambda d: (d.find("css selector", "input[placeholder='%s']" %
                                         placeholder) or [None])[0], 20,
                       "the field %r" % placeholder)


def peers(wd):
    """[name, IP, latency text, ...] of each row of the peer table."""
    return wd.execute(
        "return Array.from(document.querySelectorAll('[data-testid=\"peer-row\"]'))"
        ".map(r => Array.from(r.cells).map(c => c.innerText.trim()))")


def peer_with_latency(wd, ip=None, timeout=60):
    """The first peer row (of `ip`, when given) whose latency has been measured."""
    return wd.wait_for(
        lambda d: next((r for r in peers(d) if (ip is None or r[1] == ip) and
                        re.fullmatch(r"\d+ms", r[2])), None),
        timeout, "a peer%s with a measured latency" % (" " + ip if ip else ""))


def latencies(wd):
    """{server name: latency label} once every card has a final label, else None."""
    cards = wd.execute(
        "return Array.from(document.querySelectorAll('[data-testid=\"server-card\"]')).map("
        "c => [c.querySelector('[data-testid=\"server-name\"]').innerText.trim(),"
        " c.querySelector('[data-testid=\"latency\"]').innerText.trim()])")
    labels = dict(cards)
    if not labels or any(v in ("...", "") for v in labels.values()):
        return None
    if all(v == "-- ms" for v in labels.values()):
        return None
    return labels


def menu(instance, item, expect, shots, name):
    instance.wd.click_text(item)
    instance.wd.wait_text(expect, 20)
    instance.screenshot(shots, name, expect=expect)


def wait_page(wd, wanted, failures=("无法连接到服务器", "需要管理员权限"), timeout=40):
    """Waits for the text `wanted`; a page showing one of `failures` ends the wait at once."""
    def seen(d):
        text = d.page_text() or ""
        bad = next((f for f in failures if f in text), None)
        if bad:
            raise CheckFailed("the program shows %r instead of %r; page: %s" % (
                bad, wanted, " | ".join(text.split("\n"))[:400]))
        return wanted in text
    return wd.wait_for(seen, timeout, "the page to show %r" % wanted)


def first_start(plab, instance, device_name, shots, expected_servers):
    """Unbound first start: the register page, the binding at the config server, the list."""
    wd = instance.wd
    wait_page(wd, "请输入设备名，不超过 128 个字")
    check("需要管理员权限" not in wd.page_text(), "administrator check passes")
    instance.screenshot(shots, "register", expect="请输入设备名，不超过 128 个字")
    field = input_by_placeholder(wd, "设备名")
    wd.clear(field)
    wd.send_keys(field, device_name)
    wd.click_text("开始使用", tag="button")
    wait_until(lambda: device_name in plab.config_devices().values(), 20,
               "the binding of %r at the config server" % device_name)
    binds = [r for r in plab.config_requests()
             if r["method"] == "POST" and r["segments"] == ["bind-machine-code"]]
    check(binds and device_name in binds[-1]["body"], "bind request carries the name")
    wait_page(wd, "请选择接入节点")
    wd.wait_for(lambda d: set(texts(d, "server-name")) >= set(expected_servers), 20,
                "the server list %s" % (list(expected_servers),))
    instance.screenshot(shots, "node-selector", expect=next(iter(expected_servers)))
    return texts(wd, "server-name")


def speed_test(instance, shots):
    instance.wd.click_text("测速", tag="button")
    labels = instance.wd.wait_for(latencies, 60, "latency labels after the speed test")
    instance.screenshot(shots, "speed-test", expect=next(iter(labels.values())))
    return labels


def connect(plab, instance, server_name, shots):
    """Connects to `server_name` -> (virtual IP shown, TUN device); checks the TUN device in the
    instance's namespace carries the address the relay server assigned."""
    wd = instance.wd
    wd.click_text(server_name)
    wd.click_text("立即连接", tag="button")
    wd.wait_text("已连接至：", 60)
    ip = wd.wait_for(lambda d: (texts(d, "ip") or [""])[0], 20, "the own virtual IP")
    instance.screenshot(shots, "connected", expect=ip)
    tun = wait_until(lambda: instance.tun_addresses(), 20,
                     "a TUN device in namespace %s" % instance.key)
    relay_ips = {d["virtual_ip"] for d in plab.relay.control("state")["devices"] if d["online"]}
    check(ip in relay_ips, "page IP %s is one the relay assigned %s" % (ip, relay_ips))
    check(any(addr == ip for _, addr in tun), "TUN %s carries %s" % (tun, ip))
    return ip, tun[0][0]

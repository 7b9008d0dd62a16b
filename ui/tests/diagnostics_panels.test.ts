import { describe, expect, test } from "vitest";

import { checkDnsServers, checkHost, isIpAddress } from "../src/lib/netInput";
import { profileFileName } from "../src/panels/Diagnostics";
import { initialVolume } from "../src/panels/DiskDoctor";
import { notable } from "../src/panels/Vitals";

describe("the host rule of ping and traceroute", () => {
  test.each([
    ["example.org", "example.org"],
    ["  192.0.2.10\t", "192.0.2.10"],
    ["fe80::1%eth0", "fe80::1%eth0"],
    ["host-name.example_internal", "host-name.example_internal"],
  ])("accepts %j as %j", (raw, host) => {
    expect(checkHost(raw)).toEqual({ ok: true, value: host });
  });

  test.each([
    ["", /Enter a host/],
    ["   ", /Enter a host/],
    ["-f example.org", /cannot begin with “-”/],
    [" -c1000", /cannot begin with “-”/],
    ["example.org -f", /cannot contain spaces/],
    ["a\tb", /cannot contain spaces/],
    ["example.org;reboot", /cannot contain characters/],
    ["$(id)", /cannot contain characters/],
    ["a|b", /cannot contain characters/],
    ["`id`", /cannot contain characters/],
    ["a&b", /cannot contain characters/],
    ["a>b", /cannot contain characters/],
    ["'x'", /cannot contain characters/],
    ["a\u0000b", /cannot contain characters/],
  ])("refuses %j", (raw, why) => {
    const r = checkHost(raw);
    expect(r.ok).toBe(false);
    if (!r.ok) expect(r.error).toMatch(why);
  });
});

describe("the DNS server list", () => {
  test.each([
    ["1.1.1.1", ["1.1.1.1"]],
    ["1.1.1.1, 9.9.9.9\n2606:4700:4700::1111", ["1.1.1.1", "9.9.9.9", "2606:4700:4700::1111"]],
    ["8.8.8.8 8.8.8.8", ["8.8.8.8"]],
  ])("accepts %j", (raw, servers) => {
    expect(checkDnsServers(raw)).toEqual({ ok: true, value: servers });
  });

  test.each([
    ["", /at least one/],
    [" , ", /at least one/],
    ["1.1.1.1, dns.example", /“dns\.example” is not an IP address/],
    ["256.1.1.1", /not an IP address/],
    ["1.1.1", /not an IP address/],
    ["01.1.1.1", /not an IP address/],
  ])("refuses %j", (raw, why) => {
    const r = checkDnsServers(raw);
    expect(r.ok).toBe(false);
    if (!r.ok) expect(r.error).toMatch(why);
  });

  test.each([
    ["::1", true], ["::", true], ["2001:db8::8a2e:370:7334", true], ["::ffff:192.0.2.1", true],
    ["1:2:3:4:5:6:7:8", true], ["1:2:3:4:5:6:7:8:9", false], ["1::2::3", false], ["12345::", false],
    ["1:2:3:4:5:6:7", false], ["g::1", false],
  ])("IPv6 %j is an address: %s", (text, yes) => {
    expect(isIpAddress(text)).toBe(yes);
  });
});

describe("the disk and profile choices", () => {
  const vols = (...m: string[]) => m.map((mountPoint) => ({ mountPoint }));
  test.each([
    [vols("/boot", "/"), false, "/"],
    [vols("D:\\", "C:\\"), true, "C:\\"],
    [vols("/data", "/boot"), false, "/data"],
    [vols("D:\\"), true, "D:\\"],
    [vols("C:\\"), false, "C:\\"],
    [[], false, null],
  ])("volumes %j (Windows %s) start with %j", (volumes, windows, chosen) => {
    expect(initialVolume(volumes, windows)).toBe(chosen);
  });

  test("the profile is named after the scan date", () => {
    expect(profileFileName("2026-12-19T07:59:16.29+00:00")).toBe("VELK-machine-profile-2026-12-19.json");
    expect(profileFileName("", new Date("2027-01-02T03:04:05Z"))).toBe("VELK-machine-profile-2027-01-02.json");
  });
});

describe("what Vitals notes", () => {
  const calm = { cpuPercent: 20, memUsedGb: 4, memTotalGb: 16, swapUsedGb: 0, diskUsedGb: 100, diskTotalGb: 500 };
  test.each([
    ["a calm machine", calm, { present: true, condition: "Normal" }, { online: true }, []],
    ["a full disk and busy memory", { ...calm, diskUsedGb: 480, memUsedGb: 15 }, null, null, [/disk is 96 % full/, /Memory is 94 % in use/]],
    ["swap in use", { ...calm, swapUsedGb: 2.5 }, null, null, [/2\.5 GB of memory has moved to disk/]],
    ["a worn battery, offline", calm, { present: true, condition: "Service recommended" }, { online: false }, [/Battery condition: Service recommended/, /offline/]],
    ["no battery, no figures", null, { present: false, condition: "No battery reported (Win32_Battery)." }, { online: true }, []],
    ["a disk of size 0", { ...calm, diskTotalGb: 0 }, null, null, []],
  ])("%s", (_name, v, battery, network, expected) => {
    const notes = notable(v, battery, network);
    expect(notes).toHaveLength(expected.length);
    expected.forEach((re, i) => expect(notes[i]).toMatch(re));
  });
});

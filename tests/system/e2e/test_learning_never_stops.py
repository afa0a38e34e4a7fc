"""Learning spent codes never stops in silence: while another program holds
the nflog group, `status` says so and fails; once it lets go, the daemon reads
the group again and a replay after a flushed ruleset is refused."""

import json
import os
import subprocess
import time

from conftest import KEY, PORT, SERVER_V4, wait_for_window_offset
from syn_replay import replay_syn
from test_spent_memory import LEARNED, OTHER_KEY, PERIOD, REPLAYER_V4, keys_config, knock

CTL = os.environ.get("WICKETRY_CTL", "wicketry-nftables-ctl")
GROUP = 30569


def status(site):
    done = site.pair.run(site.pair.server, [CTL, "status", "-c", site.config_path, "--lock-dir",
                                            site.daemon.lock_dir, "--json"], text=True)
    return done.returncode, json.loads(done.stdout)


def hold_the_group(site):
    """tcpdump reading the group, ready when this returns."""
    holder = site.pair.popen(site.pair.server, ["tcpdump", "-n", "-i", f"nflog:{GROUP}", "-w", os.devnull],
                             stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 20
    while "listening on" not in holder.stderr.readline():
        assert holder.poll() is None and time.monotonic() < deadline, "tcpdump did not start"
    return holder


def test_learning_stopped_by_another_reader_is_reported_and_resumes(site):
    wait_for_window_offset(PERIOD, 3, PERIOD - 60)
    site.pair.run(site.pair.client, ["ip", "addr", "add", REPLAYER_V4 + "/24", "dev", "veth-c"], check=True)
    holder = hold_the_group(site)
    try:
        daemon = site.start_daemon(keys_config([KEY, OTHER_KEY]))
        daemon.wait_for(lambda texts: any(
            t.startswith("Unable to learn spent knock codes as they are spent: ") for t in texts), what="the ERROR")
        exit_status, said = status(site)
        assert exit_status == 1 and said["daemon"]["learning"] is False, said
        assert f"nflog group {GROUP}" in said["daemon"]["learning_stopped"]
        assert {port["state"] for port in said["ports"]} == {"guarded"}
    finally:
        holder.terminate()
        holder.wait(timeout=10)

    daemon.wait_for_text(f"Reading nflog group {GROUP} again: spent knock codes are learned as they are spent")
    exit_status, said = status(site)
    assert exit_status == 0 and said["daemon"]["learning"] is True and said["daemon"]["learning_stopped"] is None

    site.listen(count=2)
    exit_status, code = knock(site, KEY)
    assert exit_status == 0 and code is not None
    daemon.wait_for_text(LEARNED)
    site.pair.nft(site.pair.server, "flush ruleset\n")
    daemon.wait_for(lambda texts: any(t.startswith(f"Restored port {PORT}:") for t in texts), what="the repair")
    assert replay_syn(site.pair, site.pair.client, REPLAYER_V4, SERVER_V4, PORT, code) == "refused"

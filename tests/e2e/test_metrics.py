"""Metric polling end to end against a real snmpd: the first pass one tick after the connection
tasks start, one metric_values per device with values, and unusable records left out without
costing the other devices their values or the connection."""
import json

from conftest import CONNECTION_LOST
from fake_server import Reply
from test_snmp import snmpd  # noqa: F401  (the module's snmpd on a loopback port)

SYS_NAME, SYS_LOCATION, NOT_THERE = "1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.1.6.0", "1.3.6.1.2.1.1.99.0"
TICK_S = 60


def test_first_pass_one_tick_after_connecting(make_server, launch, snmpd):  # noqa: F811
    port, _ = snmpd
    devices = [
        {"id": 1, "name": "switch", "ipAddress": "127.0.0.1", "checkType": "snmp", "port": port,
         "snmpCommunity": "public",
         "metrics": [{"id": "name", "oid": SYS_NAME}, {"id": "gone", "oid": NOT_THERE},
                     {"id": 3, "oid": SYS_LOCATION}]},
        {"id": 2, "name": "no address", "checkType": "snmp",
         "metrics": [{"id": 1, "oid": SYS_NAME}]},
        {"id": "v1", "name": "half-described", "ipAddress": "127.0.0.1", "checkType": "snmp",
         "port": port, "snmpVersion": "1",
         "metrics": [{"oid": SYS_NAME}, {"id": "where", "oid": SYS_LOCATION}]},
    ]
    srv = make_server(auth_reply=Reply.device_list(devices))
    agent = launch(server=srv)
    started = srv.wait_for_frame("heartbeat", conn=1).t

    frames = srv.wait_for_frames("metric_values", count=2, conn=1, timeout=TICK_S + 20)
    assert [f.text for f in frames] == [
        json.dumps({"type": "metric_values", "deviceId": 1,
                    "values": [{"metricId": "name", "value": "tamvik-e2e"},
                               {"metricId": 3, "value": "lab"}]}),
        json.dumps({"type": "metric_values", "deviceId": "v1",
                    "values": [{"metricId": "where", "value": "lab"}]}),
    ]
    assert TICK_S - 0.5 <= frames[0].t - started < TICK_S + 10
    agent.wait_for_log("Metrics of device no address left out: device record has no 'ipAddress'",
                       level="WARNING")
    agent.wait_for_log("Metric 1 of device half-described dropped: it has no 'id'", level="WARNING")
    assert not agent.logs(regex=CONNECTION_LOST)
    assert len(srv.frames_matching("metric_values")) == 2

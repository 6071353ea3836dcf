# Live or backlog: the flag of every event through the API, the stream and
# MQTT, after an outage of the gateway and with a controller clock far off.
virede_gateway_e2e(live test_live.py 180)

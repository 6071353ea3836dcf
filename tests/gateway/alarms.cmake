# Alarms end to end: each reason from the simulator, acknowledged and cleared,
# on the event stream and MQTT, and across a gateway restart.
virede_gateway_e2e(alarms test_alarms.py 240)

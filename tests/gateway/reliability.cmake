# Reliability of the gateway process: faults of the store and of the
# controllers, SIGKILL cycles with MQTT, malformed requests, and a soak.
# Short forms here; VIREDE_LONG=1 in the environment gives the long forms
# (see docs/RELIABILITY.md, "The gateway").
virede_gateway_e2e(faults test_faults.py 300)
virede_gateway_e2e(soak test_soak.py 300)
virede_gateway_e2e(faults_sigkill test_faults_sigkill.py 300)
virede_gateway_e2e(malformed test_malformed.py 300)
virede_gateway_e2e(capture_load test_capture_load.py 300)
# Gateways on PostgreSQL with one gateway, or the database, frozen.
virede_gateway_e2e(store_pauses test_store_pauses.py 300)

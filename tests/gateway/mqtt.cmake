# The MQTT outlet and several gateways on one store: real mosquitto (and
# PostgreSQL), the simulator and gateway processes.
virede_gateway_e2e(mqtt test_mqtt.py 240)
virede_gateway_e2e(distribution test_distribution.py 240)

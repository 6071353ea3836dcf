# Who sent a door command, in the events it leaves; MQTT commands under
# mqtt.command_role (real mosquitto).
virede_gateway_e2e(command_senders test_command_senders.py 180)

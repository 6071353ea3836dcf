# The webhook outlet end to end: a local receiver that checks every
# signature, the real simulator and gateway.
virede_gateway_e2e(webhooks test_webhooks.py 300)

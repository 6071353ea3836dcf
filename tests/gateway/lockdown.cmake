virede_gateway_e2e(lockdown test_lockdown.py 600)

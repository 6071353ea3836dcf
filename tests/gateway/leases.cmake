virede_gateway_e2e(leases test_leases.py 600)
virede_gateway_e2e(handover test_handover.py 300)

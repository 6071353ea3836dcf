virede_gateway_e2e(leases test_leases.py 600)

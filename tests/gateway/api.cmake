# End-to-end tests of the HTTP API: the real gateway against simulators.
virede_gateway_e2e(api test_api.py 240)

# The SCIM 2.0 endpoint /scim/v2 against the real gateway and simulator.
virede_gateway_e2e(scim test_scim.py 180)

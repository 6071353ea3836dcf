virede_gateway_e2e(partition test_partition.py 300)

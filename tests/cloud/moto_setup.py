"""Prepares a moto_server that checks signatures: an IAM user allowed everything, its access
key, and the buckets named; prints {"access_key": ..., "secret_key": ...}."""
import json
import sys

import boto3

endpoint = sys.argv[1]
buckets = sys.argv[2:]
common = dict(endpoint_url=endpoint, region_name="us-east-1", aws_access_key_id="setup",
              aws_secret_access_key="setup")
iam = boto3.client("iam", **common)
iam.create_user(UserName="holvex")
iam.put_user_policy(UserName="holvex", PolicyName="all", PolicyDocument=json.dumps(
    {"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*"}]}))
key = iam.create_access_key(UserName="holvex")["AccessKey"]
s3 = boto3.client("s3", **common)
for b in buckets:
    s3.create_bucket(Bucket=b)
print(json.dumps({"access_key": key["AccessKeyId"], "secret_key": key["SecretAccessKey"]}))

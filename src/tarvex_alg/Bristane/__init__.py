"""Association rule mining: the transactions that hold each item are found by a quantum walk over the
transaction table, and the frequent item sets and single-consequent rules are derived from them."""
from .bristane import QuantumAssociationRulesMining

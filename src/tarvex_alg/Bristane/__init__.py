"""Association rule mining: a quantum walk over the transaction table finds, for each item, the
transactions holding it; the frequent item sets and the rules with one consequent follow from those."""
from .bristane import QuantumAssociationRulesMining

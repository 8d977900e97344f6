function collect()
  metric.add("never", 1, {}
end
